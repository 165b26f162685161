// Hands work from any thread to the GUI thread.
//
// Background threads (the workflow thread, the translation workers, anything
// that logs) must never touch a widget and must never wait for the GUI thread.
// A GuiPoster queues a task on the GUI thread's event queue, tied to one
// receiver object; tasks run in the order they were posted. Once the receiver
// is going away (detach()) or the application is shutting down, a post is
// dropped silently, so a thread that outlives the window keeps running safely.
//
// Share it through std::shared_ptr: callbacks given to other threads hold the
// poster, never the receiver itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace varnel::gui {

class GuiPoster {
 public:
  explicit GuiPoster(QObject* receiver);
  GuiPoster(const GuiPoster&) = delete;
  GuiPoster& operator=(const GuiPoster&) = delete;

  // Queues task to run on the receiver's thread. Returns at once, from any
  // thread; false when the task was dropped (receiver gone, event loop over).
  bool post(std::function<void()> task);

  // Called by the receiver's owner on the GUI thread before the receiver is
  // destroyed; every later post is dropped. Tasks already queued are discarded
  // by Qt together with the receiver.
  void detach();

 private:
  std::mutex mutex_;
  QObject* receiver_;
};

}  // namespace varnel::gui
