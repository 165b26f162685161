#include "gui/settings_saver.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "utils/settings_store.h"

namespace varnel::gui::settings_saver {

namespace {

QPointer<QTimer>& timer() {
  static QPointer<QTimer> t;
  return t;
}

}  // namespace

void install() {
  if (timer()) return;
  // Owned by the application, so it outlives every window and tab.
  auto* t = new QTimer(QCoreApplication::instance());
  t->setSingleShot(true);
  t->setInterval(kDelayMs);
  QObject::connect(t, &QTimer::timeout, t, [] { SettingsStore::instance().save_in_background(); });
  timer() = t;
  QPointer<QTimer> guard = t;
  SettingsStore::instance().set_change_listener([guard] {
    if (guard) guard->start();  // restarts: the delay counts from the last change
  });
}

void flush() {
  if (timer()) timer()->stop();
  SettingsStore::instance().save();
}

void save_soon() {
  if (timer()) timer()->stop();
  SettingsStore::instance().save_in_background();
}

}  // namespace varnel::gui::settings_saver
