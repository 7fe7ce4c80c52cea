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
  // A first timer holds the timer thread until both later timers are due, so that neither can
  // run before the cancel however slow the machine is.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  timers->schedule(0ms, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  // The cancelled timer is due before the kept one, so had it not been dropped it would have run
  // first once the thread is free.
  const uint64_t dropped = timers->schedule(0ms, [&] { ++cancelledRuns; });
  timers->schedule(1ms, [&] { fired.set_value(); });
  EXPECT_TRUE(timers->cancel(dropped));
  EXPECT_FALSE(timers->cancel(dropped));
  release.set_value();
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
