// The desktop program: loads (and on a first start creates) config.json, opens
// the main window and runs the event loop until the window is closed.
#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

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
#include "utils/logger_setup.h"
#ifdef VARNEL_WITH_KEYCHAIN
#include "utils/keychain_store.h"
#elif defined(_WIN32)
#include "utils/windows_credential_store.h"
#endif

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

#ifdef _WIN32
// Whether a file can be made in `dir` (and is gone again at once).
bool can_write_in(const std::filesystem::path& dir) {
  const std::filesystem::path probe =
      dir / (L".varnel-write-test-" + std::to_wstring(::GetCurrentProcessId()));
  const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

// config.json, Varnel.log and the translation memory live in the working
// folder, as on Linux; started from Explorer that is the folder varnel.exe is
// in (unpacked anywhere, it keeps everything beside itself). A folder the
// user cannot write to (C:\Program Files, a read-only share) gives way to
// %APPDATA%\Varnel, made when missing. Without either, nothing changes and the
// first save reports its error in the window.
void use_writable_working_folder() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec && can_write_in(here)) return;
  PWSTR roaming = nullptr;
  if (FAILED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming))) return;
  const std::filesystem::path folder = std::filesystem::path(roaming) / L"Varnel";
  ::CoTaskMemFree(roaming);
  std::filesystem::create_directories(folder, ec);
  ::SetCurrentDirectoryW(folder.c_str());
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  use_writable_working_folder();
#endif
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
#ifdef VARNEL_WITH_KEYCHAIN
  varnel::install_keychain_credential_store();
#elif defined(_WIN32)
  // The MinGW build has no QtKeychain: the same Credential Manager entry
  // (generic credential "api_keys"), written and read directly, as
  // varnel-cli.exe does.
  varnel::install_windows_credential_store();
#endif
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
