// The main window's layout, and the real `varnel` program: its start and its
// end when the window is closed, also in the middle of a run.
#include <chrono>
#include <filesystem>
#include <string>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>

#include "gui/tab_ai_parameters.h"
#include "utils/config_manager.h"
#include "gui/tab_ai_service.h"
#include "gui/tab_pack_settings.h"
#include "window_fixture.h"

#include "gui_test_support.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using varnel::gui::testing::start_driven_program;
using MainWindowTest = WindowTest;

TEST_F(MainWindowTest, WindowTitleSizesAndTabsInOrder) {
  gui::MainWindow& w = open_window();
  EXPECT_EQ(root_->windowTitle(), "Minecraft Varnel Pro");
  EXPECT_EQ(root_->size(), QSize(850, 850));
  EXPECT_EQ(root_->minimumSize(), QSize(800, 750));
  root_->show();
  root_->resize(100, 100);
  EXPECT_EQ(root_->size(), QSize(800, 750));  // cannot be made smaller

  ASSERT_EQ(w.notebook->count(), 5);
  const char* labels[] = {" 一键汉化 ", " AI 服务 ", " AI 参数 ", " 资源包设置 ", " 覆盖率 "};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w.notebook->tabText(i), labels[i]);
  EXPECT_EQ(w.notebook->widget(4), w.coverage_tab->frame);
  EXPECT_EQ(w.notebook->currentIndex(), 0);
  EXPECT_EQ(w.notebook->widget(0), tab().frame);

  // The vertical splitter: tabs above, the pane below, 10 px from every edge.
  EXPECT_EQ(w.paned_window->orientation(), Qt::Vertical);
  ASSERT_EQ(w.paned_window->count(), 2);
  EXPECT_TRUE(w.paned_window->widget(0)->isAncestorOf(w.notebook));
  EXPECT_EQ(w.paned_window->widget(1), tab().get_log_frame());
  EXPECT_EQ(w.paned_window->geometry(), root_->rect().adjusted(10, 10, -10, -10));
}

// At the smallest size the window allows, every tab still gets the height
// it needs: nothing is squeezed over anything else (the pack list's buttons
// over its rows, the instance options over the start button, the AI
// parameters' groups over the prompt).
TEST_F(MainWindowTest, EveryPageFitsAtTheSmallestWindowSize) {
  gui::MainWindow& w = open_window();
  root_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
  root_->resize(root_->minimumSize());
  QCoreApplication::processEvents();
  ASSERT_EQ(root_->size(), QSize(gui::MainWindow::kMinWidth, gui::MainWindow::kMinHeight));
  for (QWidget* page : {tab().frame, coverage().frame, w.ai_service_tab->frame, w.ai_parameters_tab->frame,
                        w.pack_settings_tab->frame}) {
    w.notebook->setCurrentWidget(page);
    QCoreApplication::processEvents();
    EXPECT_GE(page->height(), page->minimumSizeHint().height()) << page->objectName().toStdString();
  }
  EXPECT_GE(tab().get_log_frame()->height(), tab().get_log_frame()->minimumSizeHint().height());
}

TEST_F(MainWindowTest, GrowingTheWindowSharesTheHeightEqually) {
  gui::MainWindow& w = open_window();
  root_->show();
  QCoreApplication::processEvents();
  QList<int> before = w.paned_window->sizes();
  w.paned_window->setSizes({before[0] + 40, before[1] - 40});  // the user drags the divider
  before = w.paned_window->sizes();
  root_->resize(850, 950);
  QCoreApplication::processEvents();
  QList<int> after = w.paned_window->sizes();
  EXPECT_EQ(after[0] - before[0], 50);
  EXPECT_EQ(after[1] - before[1], 50);
}

TEST_F(MainWindowTest, PromptShowsEightLinesAtTheStartingSize) {
  gui::MainWindow& w = open_window();
  QPlainTextEdit* prompt = w.ai_parameters_tab->prompt_text;
  QStringList lines;
  for (int i = 1; i <= 20; ++i) lines << QString("第 %1 行").arg(i);
  prompt->setPlainText(lines.join('\n'));
  root_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(root_.get()));
  w.notebook->setCurrentIndex(2);
  QCoreApplication::processEvents();
  ASSERT_EQ(root_->size(), QSize(850, 850));
  // Lines shown whole, from the top of the box.
  int whole = 0;
  for (QTextBlock b = prompt->document()->begin(); b.isValid(); b = b.next()) {
    const QRect r = prompt->cursorRect(QTextCursor(b));
    if (r.top() >= 0 && r.bottom() < prompt->viewport()->height()) ++whole;
  }
  EXPECT_GE(whole, 8);
  // The log pane below keeps room for its ten lines.
  const QPlainTextEdit* log_box = tab().log_text;
  EXPECT_GE(log_box->viewport()->height() / log_box->fontMetrics().lineSpacing(), 10);
}

TEST_F(MainWindowTest, LoggingIsSetUpLastAndReachesThePane) {
  open_window();
  log::info("应用程序启动成功，主窗口已显示。");
  log::debug("只进文件");
  const QString started = "应用程序启动成功，主窗口已显示。";
  ASSERT_TRUE(spin_until([&] { return !pane_texts(tab()).empty() && pane_texts(tab()).back() == started; }));
  auto lines = pane_lines(tab());
  EXPECT_EQ(lines.front().text, "日志系统初始化完成。日志将同时输出到控制台、GUI和 Varnel.log 文件。");
  EXPECT_EQ(lines.front().colour, QColor("gray"));
  EXPECT_EQ(lines.back().colour, QColor("gray"));
  for (const auto& l : lines) EXPECT_NE(l.text, "只进文件");  // DEBUG goes to the file only
}

// ------------------------------------------------ the real program ----

#ifdef VARNEL_GUI_EXE

// Starts `varnel` in `dir` under the offscreen platform, driven by `script`
// (see tests/gui_driver/varnel_driver.cpp).
std::unique_ptr<QProcess> start_program(const fs::path& dir, const std::string& script) {
  write_file(dir / "driver.txt", script);
  auto process = std::make_unique<QProcess>();
  start_driven_program(*process, dir);
  EXPECT_TRUE(process->waitForStarted(30000)) << process->errorString().toStdString();
  return process;
}

TEST(VarnelProgram, FirstStartCreatesConfigAndClosingEndsIt) {
  TempDir dir;
  auto program = start_program(dir.path(), "wait-window\nsleep 200\nclose\n");
  ASSERT_TRUE(program->waitForFinished(60000)) << program->readAll().toStdString();
  const std::string output = program->readAll().toStdString();
  EXPECT_EQ(program->exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(program->exitCode(), 0) << output;

  ASSERT_TRUE(fs::exists(dir / "config.json"));
  const std::string config = read_file(dir / "config.json");
  EXPECT_EQ(config.rfind("{", 0), 0u);
  EXPECT_NE(config.find("\"model\""), std::string::npos);
  const std::string log = read_file(dir / "Varnel.log");
  // The creation message came before the log had sinks.
  EXPECT_EQ(log.find("未找到配置文件"), std::string::npos);
  const auto setup = log.find("日志系统初始化完成。");
  const auto started = log.find("应用程序启动成功，主窗口已显示。");
  ASSERT_NE(setup, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  EXPECT_LT(setup, started);
}

#endif  // VARNEL_GUI_EXE

}  // namespace
}  // namespace varnel::testing
