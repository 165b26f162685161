// Shared pieces of the main window's tests: the one QApplication of the test
// program (offscreen), a fixture that builds the whole window in a fresh
// working directory, and readers for the log pane.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTest>
#include <QTextFragment>
#include <QWidget>
#include <gtest/gtest.h>

#include "gui/main_window.h"
#include "gui/settings_saver.h"
#include "utils/settings_store.h"
#include "gui/tab_coverage.h"
#include "gui/tab_main_control.h"
#include "test_support.h"
#include "utils/config_manager.h"
#include "utils/credential_store.h"

namespace varnel::testing {

// The test program's application object, created on first use (the platform
// is "offscreen" unless QT_QPA_PLATFORM says otherwise).
inline QApplication& gui_app() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);  // lives until the process ends
  return *app;
}

// Runs the event loop until pred() holds or the limit has passed (a bound
// against hangs, not a timing check); true when pred() held.
template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QTest::qWait(2);
  }
  return true;
}

// One line of the log pane with the look of its first character.
struct PaneLine {
  QString text;
  QColor colour;
  bool bold = false;
  bool styled = false;  // the line carries a colour of its own
};

inline std::vector<PaneLine> pane_lines(const gui::TabMainControl& tab) {
  std::vector<PaneLine> out;
  for (QTextBlock b = tab.log_text->document()->begin(); b.isValid(); b = b.next()) {
    if (!b.next().isValid() && b.text().isEmpty()) break;  // after the last line feed
    PaneLine line;
    line.text = b.text();
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter);
    QTextCharFormat f = c.charFormat();
    line.styled = f.hasProperty(QTextFormat::ForegroundBrush);
    line.colour = f.foreground().color();
    line.bold = f.fontWeight() >= QFont::Bold;
    out.push_back(line);
  }
  return out;
}

inline std::vector<QString> pane_texts(const gui::TabMainControl& tab) {
  std::vector<QString> out;
  for (const PaneLine& l : pane_lines(tab)) out.push_back(l.text);
  return out;
}

// What the window has written to config.json and the credential store, once
// the save it holds back (about a second after the last change) is done.
inline AppConfig saved_config() {
  gui::settings_saver::flush();
  return load_config();
}

// HOME (and with it the documents folder, where the window proposes output
// folders) in the test's own folder for as long as it lives.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home)
      : old_home_(qgetenv("HOME")), old_config_(qgetenv("XDG_CONFIG_HOME")) {
    std::filesystem::create_directories(home);
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    qunsetenv("XDG_CONFIG_HOME");
  }
  ~ScopedHome() {
    qputenv("HOME", old_home_);
    if (old_config_.isEmpty())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", old_config_);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  QByteArray old_home_, old_config_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_app();
    // A fresh in-memory credential store: keys stored by one test stay out
    // of the next one, and the user's keyring is never touched.
    install_credential_store(nullptr);
  }

  void TearDown() override {
    root_.reset();
    // Queued tasks of the destroyed window are dropped with it; run what is
    // left so nothing spills into the next test.
    QCoreApplication::processEvents();
  }

  gui::MainWindow& open_window() {
    root_ = std::make_unique<QWidget>();
    window_ = new gui::MainWindow(root_.get());
    // The in-memory credential store warns once, at the first load after the
    // log has sinks; let that line arrive now rather than in the middle of a test.
    load_config();
    QCoreApplication::processEvents();  // the set-up's own log lines
    return *window_;
  }

  gui::TabMainControl& tab() { return *window_->main_control_tab; }
  gui::TabCoverage& coverage() { return *window_->coverage_tab; }

  ScopedWorkDir work_;
  std::unique_ptr<QWidget> root_;
  gui::MainWindow* window_ = nullptr;
};

}  // namespace varnel::testing
