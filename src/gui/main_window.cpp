#include "gui/main_window.h"

#include "gui/settings_saver.h"
#include "utils/settings_store.h"

#include <algorithm>

#include <QLayout>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/tab_ai_parameters.h"
#include "gui/tab_ai_service.h"
#include "gui/tab_coverage.h"
#include "gui/tab_main_control.h"
#include "gui/tab_pack_settings.h"
#include "utils/logger_setup.h"

namespace varnel::gui {

namespace {

// A vertical splitter whose two panes share every change of its height
// equally, wherever the user has put the divider. (QSplitter alone shares it
// in proportion to the panes' current sizes.) When it is first laid out on
// screen each pane gets its natural height and what is left (or missing) is
// shared equally, as a paned window with weights 1 : 1 starts; so the tab
// view starts tall enough for its natural layout (the prompt box's eight
// lines) and the log pane takes the rest.
class EvenSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const QList<int> before = sizes();
    QSplitter::resizeEvent(event);
    const QList<int> now = sizes();
    if (now.size() != 2) return;
    const int total = now[0] + now[1];
    if (!laid_out_) {
      if (!isVisible() || total <= 0) return;
      laid_out_ = true;
      split_by_natural_heights(total);
      return;
    }
    if (before.size() != 2 || before[0] + before[1] <= 0) return;
    const int delta = total - (before[0] + before[1]);
    if (delta == 0) return;
    // Rounded down for the upper pane; the lower one takes the odd pixel.
    const int upper = before[0] + (delta >= 0 ? delta / 2 : -((-delta + 1) / 2));
    setSizes({upper, total - upper});
  }

  void showEvent(QShowEvent* event) override {
    QSplitter::showEvent(event);
    const QList<int> now = sizes();
    if (laid_out_ || now.size() != 2 || now[0] + now[1] <= 0) return;
    laid_out_ = true;
    split_by_natural_heights(now[0] + now[1]);
  }

 private:
  void split_by_natural_heights(int total) {
    const int natural_upper = natural_height(widget(0));
    const int natural_lower = natural_height(widget(1));
    const int rest = total - natural_upper - natural_lower;
    int upper = natural_upper + (rest >= 0 ? rest / 2 : -((-rest + 1) / 2));
    const int min_upper = widget(0)->minimumSizeHint().height();
    const int max_upper = std::max(min_upper, total - widget(1)->minimumSizeHint().height());
    upper = std::clamp(upper, min_upper, max_upper);
    setSizes({upper, total - upper});
  }

  // A pane's layout may still hold a size worked out before its contents
  // were complete; ask it afresh.
  static int natural_height(QWidget* pane) {
    if (QLayout* layout = pane->layout()) layout->invalidate();
    return pane->sizeHint().height();
  }

  bool laid_out_ = false;
};

}  // namespace

MainWindow::~MainWindow() { settings_saver::flush(); }

MainWindow::MainWindow(QWidget* root_window) : QObject(root_window), root(root_window) {
  root->setObjectName("main_window");
  root->setWindowTitle("Minecraft Varnel Pro");
  root->resize(kWidth, kHeight);
  root->setMinimumSize(kMinWidth, kMinHeight);

  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(10, 10, 10, 10);
  paned_window = new EvenSplitter(Qt::Vertical, root);
  paned_window->setObjectName("paned_window");
  paned_window->setChildrenCollapsible(false);
  layout->addWidget(paned_window);

  auto* upper = new QWidget(paned_window);
  auto* upper_layout = new QVBoxLayout(upper);
  upper_layout->setContentsMargins(0, 0, 0, 0);
  notebook = new QTabWidget(upper);
  notebook->setObjectName("notebook");
  upper_layout->addWidget(notebook);
  paned_window->addWidget(upper);

  // The main control tab needs the others, so it is built last.
  ai_service_tab = new TabAiService(notebook);
  ai_parameters_tab = new TabAiParameters(notebook);
  pack_settings_tab = new TabPackSettings(notebook);
  coverage_tab = new TabCoverage(notebook);
  main_control_tab =
      new TabMainControl(notebook, ai_service_tab, ai_parameters_tab, pack_settings_tab, coverage_tab);

  notebook->addTab(main_control_tab->frame, " 一键汉化 ");
  notebook->addTab(ai_service_tab->frame, " AI 服务 ");
  notebook->addTab(ai_parameters_tab->frame, " AI 参数 ");
  notebook->addTab(pack_settings_tab->frame, " 资源包设置 ");
  // Last, so the settings tabs keep their places.
  notebook->addTab(coverage_tab->frame, " 覆盖率 ");
  notebook->setCurrentIndex(0);

  paned_window->addWidget(main_control_tab->get_log_frame());
  // Equal weights: a change of the window's height is shared equally.
  paned_window->setStretchFactor(0, 1);
  paned_window->setStretchFactor(1, 1);

  // Last: the pane exists now, so every later record reaches it.
  setup_logging(main_control_tab->log_callback());
  // Values in config.json that did not fit were read before the log had
  // anywhere to go.
  SettingsStore::instance().log_held_warnings();
}

}  // namespace varnel::gui
