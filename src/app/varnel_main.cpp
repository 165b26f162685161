// The desktop program: loads (and on a first start creates) config.json, opens
// the main window and runs the event loop until the window is closed.
#include <cstdlib>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QWidget>

#include "gui/main_window.h"
#include "gui/settings_saver.h"
#include "utils/settings_store.h"
#include "gui/theme.h"
#include "gui/ui_utils.h"
#include "utils/config_manager.h"
#include "utils/keychain_store.h"
#include "utils/logger_setup.h"

namespace {

// Closing the main window ends the program, whatever else is open or running.
class QuitOnClose : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close && event->isAccepted()) QCoreApplication::quit();
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The whole window is Chinese, so Qt's own dialogs and buttons are too,
  // whatever the system's locale. Without the translation file they stay in
  // English; the program starts all the same.
  varnel::gui::install_qt_translations(app);

  // The API keys live in the platform credential store; the store must be in
  // place before the first load. It is read in the background: a credential
  // store that is slow or never answers must not keep the window from showing
  // (the keys box says "正在读取密钥…" until the keys are in, and a run
  // started before then waits for them).
  varnel::install_keychain_credential_store();
  varnel::read_keys_in_background();
  // Read once, held in memory from now on; creates config.json with the
  // defaults on a first start.
  varnel::SettingsStore::instance().reload();

  varnel::gui::theme::apply(app);  // Fusion with the light palette
  QWidget root;
  varnel::gui::MainWindow window(&root);
  QuitOnClose quit_on_close;
  root.installEventFilter(&quit_on_close);
  root.show();
  varnel::log::info("应用程序启动成功，主窗口已显示。");

  const int status = app.exec();

  // The window is closed. A run (its workflow thread and translation workers)
  // or a model-list fetch may still be under way; they hold the translator,
  // the logger and the configuration store. Running destructors now would
  // pull these out from under them, and joining them could wait for minutes
  // of network retries. So: write out what the log sinks hold, then end the
  // process at once without running static or local destructors. Posts that
  // they still make to the window are never run: the event loop is over.
  // config.json is always replaced in one rename, so a save cut short by the
  // exit leaves the previous file intact.
  // The settings changed in the last second are written now (the keys, when
  // they changed, on the way).
  varnel::gui::settings_saver::flush();
  varnel::flush_logging();
  std::_Exit(status);
}
