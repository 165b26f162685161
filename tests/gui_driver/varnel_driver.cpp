// A Qt "generic" plugin that drives the real `varnel` program from a script,
// the way a person at the window would: switch tabs, type into entries, press
// the start button, answer the run dialog, wait for the run, take screenshots,
// close the window. The program itself knows nothing of it; Qt loads it only
// when started with
//   QT_PLUGIN_PATH=<build>/test_plugins QT_QPA_GENERIC_PLUGINS=varneldriver
//   VARNEL_DRIVER_SCRIPT=<file>
//
// Script: one command per line, run in order; "#" starts a comment line.
//   wait-window                 until the main window is shown
//   tab N                       show tab N (0 = " 一键汉化 ")
//   set-entry NAME TEXT         set the text of the line edit with objectName NAME
//   set-keys TEXT               set the API keys box of " AI 服务 " (\\n = line feed; typed key by key)
//   wait-keys                   until the API keys box shows the stored keys (read in the background)
//   start                       press "--- 开始智能汉化更新 ---"
//   stop                        press "停止翻译" (shown in its place while a run is under way)
//   wait-dialog                 until the run dialog is open
//   dialog-current | dialog-preset NAME | dialog-cancel
//   wait-status TEXT            until the status line contains TEXT
//   wait-idle                   until the start button is enabled again
//   wait-file PATH              until PATH exists (a signal from outside)
//   touch PATH                  create PATH (a signal to outside)
//   sleep MS
//   shot PATH                   screenshot of the main window
//   shot-screen PATH            screenshot of the whole screen (dialogs too)
//   close                       close the main window, as its close button does
//   expect-title TEXT           the main window's title is TEXT (else status 4)
//   expect-tabs A|B|...         the tabs' labels, trimmed, are A, B, ... in order (else status 4)
// Every wait gives up after 120 s and ends the program with status 3, so a
// broken script never hangs a test.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGenericPlugin>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class Driver : public QObject {
 public:
  explicit Driver(QStringList script) : script_(std::move(script)) {
    timer_.setInterval(50);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    // Start once the event loop runs; the program is still being built now.
    QTimer::singleShot(0, this, [this] {
      timer_.start();
      tick();
    });
  }

 private:
  static QWidget* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "main_window" && w->isVisible()) return w;
    return nullptr;
  }
  template <class T>
  static T* find(const QString& name) {
    QWidget* root = main_window();
    return root ? root->findChild<T*>(name) : nullptr;
  }
  // The API keys box of " AI 服务 ".
  static QPlainTextEdit* keys_box() {
    auto* tabs = find<QTabWidget>("notebook");
    QWidget* page = tabs ? tabs->widget(1) : nullptr;
    return page ? page->findChild<QPlainTextEdit*>() : nullptr;
  }
  static QWidget* dialog() {
    QWidget* w = QApplication::activeModalWidget();
    return (w && w->objectName() == "PackSettingsDialog") ? w : nullptr;
  }

  static void send_key(QWidget* w, int key, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QCoreApplication::sendEvent(w, &release);
  }

  void fail(const QString& why) {
    std::fprintf(stderr, "varnel driver: %s\n", qPrintable(why));
    std::fflush(stderr);
    std::_Exit(3);
  }

  // A check that does not hold: the program ends with status 4 (3 is a
  // driver or timing failure), so a test can tell the two apart.
  void mismatch(const QString& what) {
    std::fprintf(stderr, "varnel driver: MISMATCH: %s\n", what.toUtf8().constData());
    std::fflush(stderr);
    std::_Exit(4);
  }

  static bool save_shot(const QPixmap& pixmap, const QString& path) {
    return !pixmap.isNull() && pixmap.save(path, "PNG");
  }

  QPixmap grab(QWidget* w, bool whole_screen) {
    QScreen* screen = w ? w->screen() : QGuiApplication::primaryScreen();
    // On a real display grab what the X server shows (window frame, open
    // dialogs, real font rendering); offscreen, let the widget paint itself.
    if (QGuiApplication::platformName() != "offscreen" && screen) {
      if (whole_screen) return screen->grabWindow(0);
      return screen->grabWindow(0, w->x(), w->y(), w->frameGeometry().width(),
                                w->frameGeometry().height());
    }
    return w ? w->grab() : QPixmap();
  }

  // Runs the current command; true when it is done.
  bool step(const QString& line) {
    const QString cmd = line.section(' ', 0, 0);
    const QString arg = line.section(' ', 1);
    if (cmd == "wait-window") return main_window() != nullptr;
    QWidget* root = main_window();
    if (!root && cmd != "sleep" && cmd != "touch" && cmd != "wait-file") fail("no main window");
    if (cmd == "tab") {
      auto* tabs = find<QTabWidget>("notebook");
      if (!tabs) fail("no tab view");
      tabs->setCurrentIndex(arg.toInt());
      return true;
    }
    if (cmd == "set-entry") {
      auto* entry = find<QLineEdit>(arg.section(' ', 0, 0));
      if (!entry) fail("no entry " + arg);
      entry->setText(arg.section(' ', 1));
      return true;
    }
    if (cmd == "set-keys") {
      // Typed like a person would: select all, then key by key (the keys box
      // masks its text and keeps the real characters behind the bullets).
      auto* box = keys_box();
      if (!box) fail("no API keys box");
      QString text = arg;
      text.replace("\\n", "\n");
      box->setFocus();
      send_key(box, Qt::Key_A, Qt::ControlModifier, {});
      for (QChar ch : text) {
        if (ch == '\n') send_key(box, Qt::Key_Return, Qt::NoModifier, "\r");
        else send_key(box, Qt::Key_unknown, Qt::NoModifier, QString(ch));
      }
      return true;
    }
    if (cmd == "wait-keys") {
      auto* box = keys_box();
      if (!box) fail("no API keys box");
      return !box->isReadOnly();
    }
    if (cmd == "start") {
      auto* button = find<QPushButton>("start_button");
      if (!button) fail("no start button");
      // The click opens a modal dialog with its own event loop; let this tick
      // return first, the timer keeps running inside that loop.
      QTimer::singleShot(0, button, &QPushButton::click);
      return true;
    }
    if (cmd == "stop") {
      auto* button = find<QPushButton>("stop_button");
      if (!button) fail("no stop button");
      if (!button->isVisible() || !button->isEnabled()) return false;  // until a run shows it
      button->click();
      return true;
    }
    if (cmd == "wait-dialog") return dialog() != nullptr;
    if (cmd == "dialog-current" || cmd == "dialog-preset" || cmd == "dialog-cancel") {
      QWidget* d = dialog();
      if (!d) return false;
      if (cmd == "dialog-preset") {
        d->findChild<QRadioButton*>("preset_radio")->setChecked(true);
        auto* combo = d->findChild<QComboBox*>("preset_combo");
        combo->setCurrentIndex(combo->findText(arg));
      }
      auto* button = d->findChild<QPushButton*>(cmd == "dialog-cancel" ? "cancel_button" : "ok_button");
      QTimer::singleShot(0, button, &QPushButton::click);
      return true;
    }
    if (cmd == "wait-status") {
      auto* label = find<QLabel>("status_label");
      return label && label->text().contains(arg);
    }
    if (cmd == "wait-idle") {
      auto* button = find<QPushButton>("start_button");
      return button && button->isEnabled() && !dialog();
    }
    if (cmd == "wait-file") return QFileInfo::exists(arg);
    if (cmd == "touch") {
      QFile f(arg);
      if (!f.open(QIODevice::WriteOnly)) fail("cannot create " + arg);
      return true;
    }
    if (cmd == "sleep") {
      if (sleep_until_ == 0) sleep_until_ = QDateTime::currentMSecsSinceEpoch() + arg.toLongLong();
      if (QDateTime::currentMSecsSinceEpoch() < sleep_until_) return false;
      sleep_until_ = 0;
      return true;
    }
    if (cmd == "shot" || cmd == "shot-screen") {
      if (!save_shot(grab(root, cmd == "shot-screen"), arg)) fail("cannot save " + arg);
      return true;
    }
    if (cmd == "expect-title") {
      if (root->windowTitle() != arg) mismatch("title \"" + root->windowTitle() + "\", expected \"" + arg + "\"");
      return true;
    }
    if (cmd == "expect-tabs") {
      auto* tabs = find<QTabWidget>("notebook");
      if (!tabs) fail("no tab view");
      QStringList labels;
      for (int i = 0; i < tabs->count(); ++i) labels << tabs->tabText(i).trimmed();
      if (labels.join('|') != arg) mismatch("tabs \"" + labels.join('|') + "\", expected \"" + arg + "\"");
      return true;
    }
    if (cmd == "close") {
      root->close();
      return true;
    }
    fail("unknown command: " + line);
    return true;
  }

  void tick() {
    while (next_ < script_.size()) {
      const QString line = script_[next_].trimmed();
      if (line.isEmpty() || line.startsWith('#')) {
        ++next_;
        continue;
      }
      if (started_ == 0) started_ = QDateTime::currentMSecsSinceEpoch();
      if (!step(line)) {
        if (QDateTime::currentMSecsSinceEpoch() - started_ > 120'000) fail("timed out: " + line);
        return;  // try again at the next tick
      }
      std::fprintf(stderr, "varnel driver: done: %s\n", qPrintable(line));
      std::fflush(stderr);
      ++next_;
      started_ = 0;
      return;  // one command per tick, so the window repaints in between
    }
    timer_.stop();
  }

  QStringList script_;
  qsizetype next_ = 0;
  qint64 started_ = 0;
  qint64 sleep_until_ = 0;
  QTimer timer_;
};

}  // namespace

class VarnelDriverPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "varnel_driver.json")

 public:
  QObject* create(const QString&, const QString&) override {
    QFile file(QString::fromLocal8Bit(qgetenv("VARNEL_DRIVER_SCRIPT")));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "varnel driver: no script (VARNEL_DRIVER_SCRIPT)\n");
      return nullptr;
    }
    // Qt keeps the object for the life of the application.
    return new Driver(QString::fromUtf8(file.readAll()).split('\n'));
  }
};

#include "varnel_driver.moc"
