#include "gui/main_window.h"

#include <QResizeEvent>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "gui/tab_ai_parameters.h"
#include "gui/tab_ai_service.h"
#include "gui/tab_main_control.h"
#include "gui/tab_pack_settings.h"
#include "utils/logger_setup.h"

namespace varnel::gui {

namespace {

// A vertical splitter whose two panes share every change of its height
// equally, wherever the user has put the divider. (QSplitter alone shares it
// in proportion to the panes' current sizes.)
class EvenSplitter : public QSplitter {
 public:
  using QSplitter::QSplitter;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const QList<int> before = sizes();
    QSplitter::resizeEvent(event);
    if (before.size() != 2 || before[0] + before[1] <= 0) return;  // first layout
    const QList<int> now = sizes();
    const int total = now[0] + now[1];
    const int delta = total - (before[0] + before[1]);
    if (delta == 0) return;
    // Rounded down for the upper pane; the lower one takes the odd pixel.
    const int upper = before[0] + (delta >= 0 ? delta / 2 : -((-delta + 1) / 2));
    setSizes({upper, total - upper});
  }
};

}  // namespace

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

  // The main control tab needs the other three, so it is built last.
  ai_service_tab = new TabAiService(notebook);
  ai_parameters_tab = new TabAiParameters(notebook);
  pack_settings_tab = new TabPackSettings(notebook);
  main_control_tab =
      new TabMainControl(notebook, ai_service_tab, ai_parameters_tab, pack_settings_tab);

  notebook->addTab(main_control_tab->frame, " 一键汉化 ");
  notebook->addTab(ai_service_tab->frame, " AI 服务 ");
  notebook->addTab(ai_parameters_tab->frame, " AI 参数 ");
  notebook->addTab(pack_settings_tab->frame, " 资源包设置 ");
  notebook->setCurrentIndex(0);

  paned_window->addWidget(main_control_tab->get_log_frame());
  // Equal weights: a change of the window's height is shared equally.
  paned_window->setStretchFactor(0, 1);
  paned_window->setStretchFactor(1, 1);

  // Last: the pane exists now, so every later record reaches it.
  setup_logging(main_control_tab->log_callback());
}

}  // namespace varnel::gui
