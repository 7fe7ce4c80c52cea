#include "helper/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace qiro {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 10s;  // an upper bound for things that should happen at once

TEST(Context, BackgroundNeverEnds) {
  const context bg = context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelReachesDescendantsButNotTheParent) {
  const context parent = context::background().withCancel();
  const context child = parent.withCancel();
  const context grandchild = child.withTimeout(1h);
  const context sibling = parent.withCancel();

  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.err()->is(errorKind::cancelled));

  // A copy shares the state; a child of an ended context starts ended.
  const context copy = parent;
  copy.cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(sibling.done());
  EXPECT_TRUE(parent.withTimeout(1h).done());
}

TEST(Context, DeadlineWakesWaitersAndKeepsItsError) {
  const context ctx = context::background().withTimeout(30ms);
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(ctx.waitFor(patience));
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err()->is(errorKind::deadlineExceeded));
  ctx.cancel();  // the first reason stays
  EXPECT_TRUE(ctx.err()->is(errorKind::deadlineExceeded));

  // wait() returns once a blocked thread's context ends by cancellation.
  const context cancelled = context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled.cancel();
  });
  cancelled.wait();
  canceller.join();
  EXPECT_TRUE(cancelled.err()->is(errorKind::cancelled));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  const auto now = context::clock::now();
  const context far = context::background().withDeadline(now + 1h);
  const context nearChild = far.withDeadline(now + 1min);
  const context farChild = nearChild.withDeadline(now + 2h);
  EXPECT_EQ(*nearChild.deadline(), now + 1min);
  EXPECT_EQ(*farChild.deadline(), now + 1min);

  // A child that inherits a short parent deadline ends with the deadline error, not "canceled".
  const context shortParent = context::background().withTimeout(20ms);
  const context inherits = shortParent.withTimeout(1h).withCancel();
  ASSERT_TRUE(inherits.waitFor(patience));
  EXPECT_TRUE(inherits.err()->is(errorKind::deadlineExceeded));

  // A past deadline is done at once.
  EXPECT_TRUE(context::background().withDeadline(now - 1s).done());
}

TEST(Context, CallbackRunsWhenTheDeadlinePassesWithoutWaiters) {
  const context ctx = context::background().withTimeout(20ms);
  std::promise<void> fired;
  auto reg = ctx.onDone([&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(patience), std::future_status::ready);
}

// The timer thread sleeps until the earliest deadline it knows; a deadline that comes before it
// must wake it, and one that follows must still fire after an earlier one went away.
TEST(Context, DeadlinesFireWhateverOrderTheyCameIn) {
  const context distant = context::background().withTimeout(1h);
  const context soon = context::background().withTimeout(20ms);
  std::promise<void> soonFired;
  auto soonReg = soon.onDone([&] { soonFired.set_value(); });
  EXPECT_EQ(soonFired.get_future().wait_for(patience), std::future_status::ready);
  EXPECT_FALSE(distant.done());

  std::promise<void> laterFired;
  std::optional<context> later;
  {
    const context first = context::background().withTimeout(30ms);
    later = context::background().withTimeout(60ms);
  }  // the first deadline goes away before it passes
  auto laterReg = later->onDone([&] { laterFired.set_value(); });
  EXPECT_EQ(laterFired.get_future().wait_for(patience), std::future_status::ready);
}

TEST(Context, RegistrationControlsTheCallback) {
  const context ctx = context::background().withCancel();
  int calls = 0;
  {
    auto dropped = ctx.onDone([&] { ++calls; });
  }
  auto kept = ctx.onDone([&] { ++calls; });
  auto moved = std::move(kept);
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  // Registering on an ended context calls at once.
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppingARegistrationWaitsForARunningCallback) {
  const context ctx = context::background().withCancel();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto reg = ctx.onDone([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  started.get_future().wait();
  reg.reset();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace qiro
