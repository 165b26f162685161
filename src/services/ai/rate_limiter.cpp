/*
 * Turns a server's refusal into a wait and spaces requests out across threads. server_retry_delay
 * reads a delay from a header and a body, hold turns a delay into a deadline for one key, and
 * await_turn waits for that deadline and then books a send slot. The deadlines and next_slot_
 * share one mutex, which is released before sleeping so that other threads can book meanwhile.
 */
#include "services/ai/rate_limiter.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>

#include "utils/text.h"

namespace varnel::ai {

namespace {

double seconds_until(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t - std::chrono::steady_clock::now()).count();
}

}  // namespace

std::optional<double> server_retry_delay(const std::optional<std::string>& retry_after,
                                         std::string_view body) {
  std::optional<double> best;
  auto take = [&best](double seconds) {
    if (std::isfinite(seconds) && seconds >= 0 && (!best || seconds > *best)) best = seconds;
  };
  if (retry_after) {
    const std::string value(text::trim(*retry_after));
    // "." passes this test but makes std::stod throw, as does a number too large for a double; the
    // header then names no delay.
    if (!value.empty() && value.find_first_not_of("0123456789.") == std::string::npos) {
      try {
        take(std::stod(value));
      } catch (...) {
      }
    } else if (!value.empty()) {
      // An HTTP date: the delay is the time left until then.
      const time_t when = curl_getdate(value.c_str(), nullptr);
      // A date already past counts as a delay of 0, not as no delay.
      if (when != -1) take(std::max(0.0, std::difftime(when, std::time(nullptr))));
    }
  }
  static const std::regex kRetryDelay(R"re("retryDelay"\s*:\s*"([0-9]+(?:\.[0-9]+)?)s")re");
  static const std::regex kRetryIn(R"re(retry in ([0-9]+(?:\.[0-9]+)?)\s*(ms|s)\b)re",
                                    std::regex::icase);
  const std::string text(body);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRetryDelay); it != std::sregex_iterator(); ++it)
    take(std::stod((*it)[1].str()));
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kRetryIn); it != std::sregex_iterator(); ++it) {
    const double v = std::stod((*it)[1].str());
    take(text::ascii_lower((*it)[2].str()) == "ms" ? v / 1000.0 : v);
  }
  return best;
}

double RateLimiter::hold(const std::string& key, double retry_interval, std::optional<double> server_delay) {
  const double named = server_delay.value_or(0);
  // The cap limits the server's delay, not retry_interval: with a cap of 60, an interval of 5 and
  // a server delay of 300 give 60, while an interval of 90 gives 90.
  const double wait =
      std::max(0.0, std::max(retry_interval, std::min(named, std::max(0.0, options_.max_rate_limit_wait))));
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
  std::lock_guard lock(mutex_);
  auto& held = held_until_[key];
  // A later, shorter hold cannot pull the deadline forward. The returned wait is this call's own,
  // even when an earlier deadline lasts longer.
  held = std::max(held, until);
  return wait;
}

void RateLimiter::await_turn(const std::string& key, const Sleep& sleep) {
  Clock::time_point held;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_until_.find(key); it != held_until_.end()) held = it->second;
  }
  if (const double wait = seconds_until(held); wait > 0) sleep(wait);
  if (options_.requests_per_minute > 0) {
    const auto spacing = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(60.0 / options_.requests_per_minute));
    Clock::time_point slot;
    {
      std::lock_guard lock(mutex_);
      // Taking the later of the two keeps idle time from building up into a burst. At 30 requests
      // per minute, three threads arriving together get slots 0, 2 and 4 seconds away.
      slot = std::max(Clock::now(), next_slot_);
      next_slot_ = slot + spacing;
    }
    if (const double wait = seconds_until(slot); wait > 0) sleep(wait);
  }
}

}  // namespace varnel::ai
