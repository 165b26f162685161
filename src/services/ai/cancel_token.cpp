/*
 * Ends waits early and times the grace with one flag, a deadline and a condition variable:
 * cancel() stores the deadline before the flag, so a thread that sees the flag also sees a
 * deadline.
 */
#include "services/ai/cancel_token.h"

#include <algorithm>

namespace varnel::ai {

void CancelToken::cancel(double grace_seconds) {
  const auto grace = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, grace_seconds)));
  const Clock::rep deadline = (Clock::now() + grace).time_since_epoch().count();
  {
    // Held while the flag changes, so a wait_for() between its check and its sleep cannot miss the
    // wake-up.
    std::lock_guard lock(mutex_);
    // The first call sets the deadline; later ones may only bring it closer.
    if (!cancelled_.load(std::memory_order_relaxed) || deadline < deadline_.load(std::memory_order_relaxed))
      deadline_.store(deadline, std::memory_order_relaxed);
    cancelled_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
}

bool CancelToken::grace_over() const {
  if (!cancelled()) return false;
  return Clock::now().time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
}

bool CancelToken::wait_for(double seconds) const {
  if (cancelled()) return false;
  if (!(seconds > 0)) return true;
  // The cap keeps the cast within the clock's integer range.
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, 1e9)));
  std::unique_lock lock(mutex_);
  return !woken_.wait_for(lock, span, [this] { return cancelled(); });
}

}  // namespace varnel::ai
