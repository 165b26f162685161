// Stopping a run's requests from outside: the window's stop button or Ctrl+C
// trips the token, and every part of the AI client that could keep a run
// going looks at it.
//
// Once tripped, no new request starts and every wait (the retry interval, a
// rate-limit hold, the requests-per-minute spacing) ends at once. A request
// already in flight is given a grace period to finish, so an answer that is
// nearly there still counts; when the grace is over the transport aborts it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace varnel::ai {

class CancelToken {
 public:
  // How long requests in flight may go on after a stop, unless told otherwise.
  static constexpr double kDefaultGraceSeconds = 5;

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Trips the token. Requests in flight may finish within grace_seconds. A
  // later call can only shorten the grace (a second Ctrl+C: cancel(0)), never
  // lengthen it. Safe from any thread; not from a signal handler (it takes a
  // lock to wake the waits): a handler sets a flag that a thread turns into
  // cancel().
  void cancel(double grace_seconds = kDefaultGraceSeconds);

  // True once tripped: nothing new may start.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // True once tripped and its grace is over: requests in flight are aborted.
  bool grace_over() const;

  // Sleeps for `seconds`, or less when the token is tripped meanwhile.
  // Returns false when it ended because of the token (also when it was
  // tripped before the call), true when the whole time passed.
  bool wait_for(double seconds) const;

 private:
  using Clock = std::chrono::steady_clock;

  std::atomic<bool> cancelled_{false};
  // The end of the grace, as ticks of Clock since its epoch.
  std::atomic<Clock::rep> deadline_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

}  // namespace varnel::ai
