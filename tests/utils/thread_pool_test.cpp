/*
 * Checks a worker pool's draining on shutdown, its limit on concurrent tasks, and its ordering,
 * using atomics, a promise and a completion queue rather than timed sleeps.
 */
#include "utils/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

using namespace varnel;

TEST(WorkerPool, RunsEveryTaskExactlyOnceAndShutdownWaitsForThem) {
  std::atomic<int> ran{0};
  std::atomic<int> running{0}, peak{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 50; ++i)
      pool.submit([&] {
        int now = ++running;
        int seen = peak.load();
        // A failed exchange reloads seen, so the loop ends once peak is at least now: with now 2,
        // a peak of 3 stays.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++ran;
      });
    pool.shutdown();
    EXPECT_EQ(ran.load(), 50);  // shutdown drained the queue, nothing cancelled
  }
  EXPECT_LE(peak.load(), 3);
}

TEST(WorkerPool, ResultsArriveInCompletionOrder) {
  // Task 0 waits for task 1 to finish, so 1 must be taken first.
  CompletionQueue<int> done;
  std::promise<void> second_done;
  auto second = second_done.get_future().share();
  // With one worker, task 0 would block forever waiting for task 1.
  WorkerPool pool(2);
  pool.submit([&, second] {
    second.wait();
    done.push(0);
  });
  pool.submit([&] {
    done.push(1);
    // Signalled after the push, so 1 is queued before task 0 can add 0.
    second_done.set_value();
  });
  EXPECT_EQ(done.pop(), 1);
  EXPECT_EQ(done.pop(), 0);
}

TEST(WorkerPool, TasksStartInSubmissionOrderOnOneThread) {
  std::vector<int> order;
  {
    // A single worker lets the tasks append to order without a lock.
    WorkerPool pool(1);
    for (int i = 0; i < 10; ++i) pool.submit([&order, i] { order.push_back(i); });
  }  // the destructor shuts down and waits
  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(order, expected);
}
