// The main window: the tabs in the upper pane, the status and log pane in
// the lower pane of a vertical splitter; it connects logging to the pane.
#pragma once

#include <QObject>

class QSplitter;
class QTabWidget;
class QWidget;

namespace varnel::gui {

class TabAiService;
class TabAiParameters;
class TabPackSettings;
class TabMainControl;
class TabCoverage;

class MainWindow : public QObject {
  Q_OBJECT

 public:
  static constexpr int kWidth = 850;
  static constexpr int kHeight = 850;
  static constexpr int kMinWidth = 800;
  static constexpr int kMinHeight = 750;

  // Builds everything inside `root` (the program's top-level window) and,
  // last, attaches the log sinks with the pane as the window's sink. Starts
  // no thread and no network access. The tabs live as long as `root`.
  explicit MainWindow(QWidget* root);
  // The window is closing: what the tabs changed in the last second is
  // written now.
  ~MainWindow() override;

  QWidget* root;
  QSplitter* paned_window = nullptr;
  QTabWidget* notebook = nullptr;
  TabAiService* ai_service_tab = nullptr;
  TabAiParameters* ai_parameters_tab = nullptr;
  TabPackSettings* pack_settings_tab = nullptr;
  TabMainControl* main_control_tab = nullptr;
  TabCoverage* coverage_tab = nullptr;
};

}  // namespace varnel::gui
