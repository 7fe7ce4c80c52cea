#include "helper/typing/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace qiro {
namespace {

using namespace std::chrono_literals;

TEST(ThreadTimerQueue, FiresOnceAndSkipsCancelledTimers) {
  auto timers = makeThreadTimerQueue();
  std::atomic<int> cancelledRuns{0};
  std::promise<void> fired;
  // The cancelled timer is due before the kept one, so had it not been dropped it would have run
  // by the time the kept one fires.
  const uint64_t dropped = timers->schedule(5ms, [&] { ++cancelledRuns; });
  timers->schedule(50ms, [&] { fired.set_value(); });
  EXPECT_TRUE(timers->cancel(dropped));
  EXPECT_FALSE(timers->cancel(dropped));
  fired.get_future().wait();
  EXPECT_EQ(cancelledRuns.load(), 0);
}

TEST(ThreadTimerQueue, LaterTimerScheduledFirstStillWaitsForEarlierOne) {
  auto timers = makeThreadTimerQueue();
  std::vector<int> order;
  std::mutex mu;
  std::promise<void> done;
  timers->schedule(80ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    done.set_value();
  });
  timers->schedule(10ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  done.get_future().wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ThreadTimerQueue, DestroyingDropsPendingTimers) {
  std::atomic<int> runs{0};
  {
    auto timers = makeThreadTimerQueue();
    timers->schedule(1h, [&] { ++runs; });
  }  // must return at once, without running the timer
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace qiro
