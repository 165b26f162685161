// Helpers for the window's tests: a prompter that answers dialogs from a
// script, a counter of config.json saves, and a fixture that gives every test
// its own working folder, a fresh in-memory credential store and a window.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <gtest/gtest.h>

#include "gui/ui_utils.h"
#include "test_support.h"
#include "utils/config_manager.h"
#include "utils/settings_store.h"
#include "utils/json.h"

namespace varnel::gui::testing {

// Answers every dialog from queues filled by the test and records what was
// asked. An empty queue answers "cancel" / "no".
class ScriptedPrompter : public Prompter {
 public:
  struct Message {
    MessageKind kind;
    QString title;
    QString text;
    DefaultAnswer default_answer = DefaultAnswer::kYes;  // questions only
  };
  struct Chooser {
    QString title;
    std::vector<FileFilter> filters;
  };

  std::vector<Message> messages;  // errors, infos and questions, in order
  std::vector<std::pair<QString, QString>> text_prompts;  // (title, label)
  std::vector<Chooser> choosers;
  int directory_prompts = 0;

  std::deque<bool> question_answers;
  std::deque<std::optional<QString>> text_answers;
  std::deque<std::optional<QString>> directory_answers;
  std::deque<std::optional<QString>> file_answers;
  std::deque<QStringList> files_answers;
  // Called with each message as it is shown (before it is answered).
  std::function<void(const Message&)> on_message;

  void message(MessageKind kind, QWidget*, const QString& title, const QString& text) override {
    record({kind, title, text});
  }
  bool question(QWidget*, const QString& title, const QString& text, DefaultAnswer default_answer) override {
    record({MessageKind::kQuestion, title, text, default_answer});
    return pop(question_answers, false);
  }
  std::optional<QString> text_input(QWidget*, const QString& title, const QString& label) override {
    text_prompts.emplace_back(title, label);
    return pop(text_answers, std::optional<QString>());
  }
  std::optional<QString> existing_directory(QWidget*) override {
    ++directory_prompts;
    return pop(directory_answers, std::optional<QString>());
  }
  std::optional<QString> open_file(QWidget*, const QString& title,
                                   const std::vector<FileFilter>& filters) override {
    choosers.push_back({title, filters});
    return pop(file_answers, std::optional<QString>());
  }
  QStringList open_files(QWidget*, const QString& title,
                         const std::vector<FileFilter>& filters) override {
    choosers.push_back({title, filters});
    return pop(files_answers, QStringList());
  }

 private:
  void record(const Message& m) {
    messages.push_back(m);
    if (on_message) on_message(m);
  }
  template <class T>
  static T pop(std::deque<T>& q, T fallback) {
    if (!q.empty()) {
      fallback = q.front();
      q.pop_front();
    }
    return fallback;
  }
};

// Counts the saves of config.json in the working folder from the moment it
// is made (each save replaces the file by renaming a temporary file over it,
// which inotify reports).
class SaveCounter {
 public:
  SaveCounter();
  ~SaveCounter();
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;
  int count();

 private:
  int fd_ = -1;
  int count_ = 0;
};

// config.json as parsed JSON (api_keys are not in it).
json::Object read_config_file();

// The fixture of every window test.
class GuiTest : public ::testing::Test {
 protected:
  GuiTest();
  ~GuiTest() override;

  // Stores `changes` over the defaults (keys included) before the tab is built.
  static void prepare_config(const json::Object& changes);
  // The whole record the window holds (saved to config.json and the
  // credential store a moment later).
  static json::Object stored() { return SettingsStore::instance().record(); }
  // Lets posted tasks run until `done` holds (or a generous limit passes).
  static bool wait_until(const std::function<bool()>& done);

  varnel::testing::ScopedWorkDir work_;
  ScriptedPrompter prompter_;
  ScopedPrompter scoped_prompter_{prompter_};
  QWidget window_;
};

// Sends a wheel turn over `w`.
void turn_wheel(QWidget* w, int steps);
// Sends the pointer into / out of `w`.
void send_enter(QWidget* w);
void send_leave(QWidget* w);

#if defined(VARNEL_GUI_EXE) && defined(VARNEL_TEST_PLUGIN_DIR)
// Starts the real `varnel` in `dir` under the offscreen platform, driven by the
// script in dir/driver.txt (see tests/gui_driver/varnel_driver.cpp), with its
// output and errors merged.
void start_driven_program(QProcess& program, const std::filesystem::path& dir);
#endif

}  // namespace varnel::gui::testing
