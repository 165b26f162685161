#include "services/ai/rate_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using varnel::ai::RateLimiter;
using varnel::ai::RateLimitOptions;

// Requests per minute hand out one slot per request, each exactly the
// spacing after the one before, to every thread alike. The waits are
// recorded, not slept, so this holds however busy the machine is: slot k is
// first + k * spacing, and the k-th wait is that minus the moment it was
// asked for, which lies between the first call and the last return.
TEST(RateLimiter, RequestsPerMinuteGiveEveryThreadTheNextSlotExactlyOneSpacingApart) {
  RateLimiter limiter;
  limiter.set_options(RateLimitOptions{60, 120});  // one request every 0.5 s
  std::mutex m;
  std::vector<double> waits;
  const RateLimiter::Sleep record = [&](double s) {
    std::lock_guard lock(m);
    waits.push_back(s);
  };
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) limiter.await_turn(t % 2 ? "key-a" : "key-b", record);
    });
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The first slot is now (no wait); the other eleven wait for theirs.
  std::sort(waits.begin(), waits.end());
  ASSERT_GE(waits.size(), 11u);
  const std::size_t first = waits.size() - 11;
  for (std::size_t k = 1; k <= 11; ++k) {
    const double w = waits[first + k - 1];
    EXPECT_LE(w, 0.5 * k + 1e-6) << k;
    EXPECT_GE(w, 0.5 * k - elapsed - 1e-6) << k;
  }
}

// After a 429 or 503 every request with that key waits for the hold; the
// other key's requests do not.
TEST(RateLimiter, AHoldKeepsOnlyItsKeyWaiting) {
  RateLimiter limiter;
  EXPECT_DOUBLE_EQ(limiter.hold("key-a", 0.1, 30.0), 30.0);
  EXPECT_DOUBLE_EQ(limiter.hold("key-a", 5.0, std::nullopt), 5.0);  // a shorter hold keeps the longer one
  EXPECT_DOUBLE_EQ(limiter.hold("key-c", 2.0, 90.0), 60.0);         // capped by max_rate_limit_wait
  std::vector<double> waits_a, waits_b;
  limiter.await_turn("key-a", [&](double s) { waits_a.push_back(s); });
  limiter.await_turn("key-b", [&](double s) { waits_b.push_back(s); });
  ASSERT_EQ(waits_a.size(), 1u);
  EXPECT_GT(waits_a[0], 29.0);
  EXPECT_LE(waits_a[0], 30.0);
  EXPECT_TRUE(waits_b.empty());
}
