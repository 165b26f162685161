#include "gui_test_support.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QEnterEvent>
#include <QTest>
#include <QWheelEvent>

#include "gui/settings_saver.h"
#include "utils/credential_store.h"
#include "utils/file_utils.h"

namespace varnel::gui::testing {

SaveCounter::SaveCounter() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0) inotify_add_watch(fd_, ".", IN_MOVED_FROM);
}

SaveCounter::~SaveCounter() {
  if (fd_ >= 0) ::close(fd_);
}

int SaveCounter::count() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // Each save renames its own temporary file ("config.json.tmp-<pid>-<n>")
      // over config.json. Those names are unique, so the kernel never merges
      // two saves into one event (it would merge identical events).
      if (ev->len > 0 && std::string(ev->name).starts_with(std::string(CONFIG_FILE_PATH) + ".tmp-")) {
        ++count_;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return count_;
}

json::Object read_config_file() {
  // The window holds its settings in memory and writes them a moment later;
  // what matters here is what it writes.
  settings_saver::flush();
  return json::parse(read_whole_file(CONFIG_FILE_PATH)).as_object();
}

GuiTest::GuiTest() {
  install_credential_store(nullptr);  // a fresh in-memory store per test
  window_.resize(850, 700);
}

GuiTest::~GuiTest() { install_credential_store(nullptr); }

void GuiTest::prepare_config(const json::Object& changes) {
  AppConfig config = load_config();
  for (const auto& [key, value] : changes) config.set(key, value);
  save_config(config);
}

bool GuiTest::wait_until(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, 20000);
}

void turn_wheel(QWidget* w, int steps) {
  const QPointF local(w->width() / 2.0, w->height() / 2.0);
  QWheelEvent ev(local, w->mapToGlobal(local), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                 Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &ev);
}

void send_enter(QWidget* w) {
  const QPointF local(2, 2);
  QEnterEvent ev(local, local, w->mapToGlobal(local));
  QApplication::sendEvent(w, &ev);
}

void send_leave(QWidget* w) {
  QEvent ev(QEvent::Leave);
  QApplication::sendEvent(w, &ev);
}

#if defined(VARNEL_GUI_EXE) && defined(VARNEL_TEST_PLUGIN_DIR)
void start_driven_program(QProcess& program, const std::filesystem::path& dir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QT_PLUGIN_PATH", VARNEL_TEST_PLUGIN_DIR);
  env.insert("QT_QPA_GENERIC_PLUGINS", "varneldriver");
  env.insert("VARNEL_DRIVER_SCRIPT", QString::fromStdString((dir / "driver.txt").string()));
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(QString::fromStdString(dir.string()));
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(VARNEL_GUI_EXE, QStringList{});
}
#endif

}  // namespace varnel::gui::testing
