#include "gui/gui_poster.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

namespace varnel::gui {

GuiPoster::GuiPoster(QObject* receiver) : receiver_(receiver) {}

bool GuiPoster::post(std::function<void()> task) {
  // The lock makes "receiver still alive" and "event queued" one step with
  // respect to detach(): the receiver cannot be destroyed in between.
  std::lock_guard lock(mutex_);
  if (!receiver_ || !QCoreApplication::instance() || QCoreApplication::closingDown()) return false;
  // A queued call only appends an event to the receiver thread's queue; it
  // never waits for that thread.
  return QMetaObject::invokeMethod(receiver_, std::move(task), Qt::QueuedConnection);
}

void GuiPoster::detach() {
  std::lock_guard lock(mutex_);
  receiver_ = nullptr;
}

}  // namespace varnel::gui
