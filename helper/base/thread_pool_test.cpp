#include "helper/base/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qiro {
namespace {

using namespace std::chrono_literals;

// Tasks that block until opened; tests wait for how many are inside.
class gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --inside_;
    changed_.notify_all();
  }
  // Whether `count` tasks are waiting at the gate within a minute (a guard only).
  bool waitInside(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 1min, [&] { return inside_ >= count; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

// Waits (a minute at most, as a guard) until the pool's counts satisfy `done`.
template <class Pred>
bool settles(const threadPool& pool, Pred done) {
  for (auto until = std::chrono::steady_clock::now() + 1min; std::chrono::steady_clock::now() < until;) {
    if (done(pool.snapshot())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// What the tasks touch is declared before the pool, so that the pool joins its threads before
// that goes away.
TEST(ThreadPool, GrowsOnDemandThenKeepsAFewIdleThreadsForReuse) {
  gate blocked;
  std::mutex mu;
  std::set<std::thread::id> burstThreads;
  threadPool pool(threadPoolLimits{.maxThreads = 64, .idleThreads = 4});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      {
        std::lock_guard lock(mu);
        burstThreads.insert(std::this_thread::get_id());
      }
      blocked.pass();
    }));
  }
  // Ten blocking tasks run at once, each on a thread of its own.
  ASSERT_TRUE(blocked.waitInside(10));
  EXPECT_EQ(pool.snapshot().threads, 10u);
  EXPECT_EQ(burstThreads.size(), 10u);
  blocked.open();
  // The surplus threads end; four stay idle. The six that ended are joined (their stacks
  // freed) without waiting for another task: one at most is left to the next.
  ASSERT_TRUE(settles(pool, [](threadPool::counts c) { return c.threads == 4 && c.idle == 4; }));
  EXPECT_LE(pool.snapshot().ended, 1u);

  // Later tasks, one after another, run on the threads that stayed.
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    ASSERT_TRUE(pool.submit([&] { ran.set_value(std::this_thread::get_id()); }));
    EXPECT_EQ(burstThreads.count(id.get()), 1u);
  }
  EXPECT_LE(pool.snapshot().threads, 4u);
}

TEST(ThreadPool, AtTheCapTasksWaitInArrivalOrderWithoutBlockingTheSubmitter) {
  gate first;
  gate second;
  std::mutex mu;
  std::vector<int> order;
  threadPool pool(threadPoolLimits{.maxThreads = 2, .idleThreads = 1});
  ASSERT_TRUE(pool.submit([&] { first.pass(); }));
  ASSERT_TRUE(pool.submit([&] { second.pass(); }));
  ASSERT_TRUE(first.waitInside(1));
  ASSERT_TRUE(second.waitInside(1));

  for (int i = 0; i < 5; ++i) {
    // Returns at once although both threads are taken.
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  const threadPool::counts atCap = pool.snapshot();
  EXPECT_EQ(atCap.threads, 2u);
  EXPECT_EQ(atCap.queued, 5u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }

  // One thread frees up and works through the queue in order.
  first.open();
  ASSERT_TRUE(settles(pool, [](threadPool::counts c) { return c.queued == 0; }));
  ASSERT_TRUE(settles(pool, [](threadPool::counts c) { return c.idle == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  EXPECT_EQ(pool.snapshot().threads, 2u);
  second.open();
}

TEST(ThreadPool, DestructionRunsQueuedTasksAndJoinsEveryThread) {
  std::atomic<int> ran{0};
  gate blocked;
  std::thread opener;
  {
    threadPool pool(threadPoolLimits{.maxThreads = 1, .idleThreads = 0});
    ASSERT_TRUE(pool.submit([&] {
      blocked.pass();
      ++ran;
    }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
    ASSERT_TRUE(blocked.waitInside(1));
    opener = std::thread([&] { blocked.open(); });
  }
  EXPECT_EQ(ran.load(), 4);
  opener.join();
}

}  // namespace
}  // namespace qiro
