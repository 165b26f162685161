// Rate limits of one run: the delays servers name in their refusals, the
// hold that keeps every worker off a key after a 429 or 503, and the spacing
// of requests per minute across all threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::ai {

// How the client treats rate limits (HTTP 429 and 503) for a whole run.
struct RateLimitOptions {
  // The longest wait a server-named delay may cause, in seconds.
  double max_rate_limit_wait = 60;
  // Requests per minute across all threads; 0 = no limit.
  double requests_per_minute = 0;
};

// The delay in seconds that a rate-limited answer asks for: its Retry-After
// header (seconds or an HTTP date), or its body's "retryDelay": "17s" or
// "Please retry in 17.3s" (also "...in 500ms"). The longest one named wins;
// nothing when none is named.
std::optional<double> server_retry_delay(const std::optional<std::string>& retry_after,
                                         std::string_view body);

// Shared by every worker of one translator.
class RateLimiter {
 public:
  // How to wait: sleeps, or returns early when the run is stopped.
  using Sleep = std::function<void(double seconds)>;

  void set_options(RateLimitOptions options) { options_ = options; }

  // The wait after a 429 or 503 answer to a request with `key`: the longer of
  // retry_interval and the server's delay (capped by max_rate_limit_wait),
  // never below 0. No request with that key starts before the wait is over.
  double hold(const std::string& key, double retry_interval, std::optional<double> server_delay);

  // Waits while the key is held back, then for the next free slot of
  // requests_per_minute.
  void await_turn(const std::string& key, const Sleep& sleep);

 private:
  using Clock = std::chrono::steady_clock;

  RateLimitOptions options_;
  std::mutex mutex_;  // guards the two below
  std::map<std::string, Clock::time_point> held_until_;  // per key
  Clock::time_point next_slot_{};
};

}  // namespace varnel::ai
