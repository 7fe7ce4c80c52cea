/*
 * Runs real threads through a taskGroup and checks with atomic counters what has ended once stop()
 * returns.
 */
#include "helper/base/task_group.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(TaskGroup, StopCancelsWaitingTasksAndJoinsThem) {
  std::atomic<int> cancelled = 0, finished = 0;
  taskGroup tasks;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.start([&](const context& ctx) {
      // Without a working cancel, stop() would sit in join until the hour is over.
      if (ctx.waitFor(std::chrono::hours(1))) ++cancelled;
      ++finished;
    }));
  }
  ASSERT_TRUE(tasks.start([&](const context&) { ++finished; }));
  tasks.stop();
  // Joined: every task has returned by the time stop() does.
  EXPECT_EQ(finished.load(), 4);
  // The fourth task does not wait, so it counts as finished but not as cancelled.
  EXPECT_EQ(cancelled.load(), 3);
  auto late = tasks.start([&](const context&) { ++finished; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "stopped");
  tasks.stop();
  EXPECT_EQ(finished.load(), 4);
}

TEST(TaskGroup, FinishedTasksAreJoinedByLaterStarts) {
  taskGroup tasks;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tasks.start([&](const context&) { ++runs; }));
  }
  // Joining first makes the count below final.
  tasks.stop();
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
}  // namespace qiro
