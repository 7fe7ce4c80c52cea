#include "helper/bus/call_dispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qiro::bus {
namespace {

using namespace std::chrono_literals;

// Calls that record the order in which they start and, when gated, wait until opened.
class recorder {
 public:
  callDispatcher::task call(const std::string& label, bool gated = false) {
    return [this, label, gated](bool run) {
      std::unique_lock lock(mu_);
      if (!run) {
        released_.push_back(label);
        return;
      }
      started_.push_back(label);
      changed_.notify_all();
      if (gated) changed_.wait(lock, [&] { return open_; });
    };
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether `count` calls have started within a guard of ten seconds.
  bool waitStarted(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> released() {
    std::lock_guard lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::string> released_;
  bool open_ = false;
};

void submit(callDispatcher& dispatcher, const std::string& sender, callDispatcher::task call) {
  ASSERT_TRUE(dispatcher.submit(sender, std::move(call)));
}

TEST(callDispatcher, sendersWithWaitingCallsTakeTurnsForAFreeThread) {
  // One thread: everything after the first call waits, and the order they start in is the
  // order the dispatcher chose. A flooding sender ":1.1" sent all its calls before ":1.2".
  recorder calls;
  callDispatcher dispatcher({.threads = 1, .perSender = 8, .idleThreads = 1});
  submit(dispatcher, ":1.1", calls.call("a0", /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(1));
  for (const char* label : {"a1", "a2", "a3", "a4"}) submit(dispatcher, ":1.1", calls.call(label));
  submit(dispatcher, ":1.2", calls.call("b0"));
  submit(dispatcher, ":1.2", calls.call("b1"));
  submit(dispatcher, ":1.3", calls.call("c0"));
  EXPECT_EQ(dispatcher.snapshot().waiting, 7u);
  calls.open();
  ASSERT_TRUE(dispatcher.waitIdle(10s));
  EXPECT_EQ(calls.started(), (std::vector<std::string>{"a0", "a1", "b0", "c0", "a2", "b1", "a3", "a4"}));
  EXPECT_EQ(dispatcher.snapshot().senders, 0u);
}

TEST(callDispatcher, aSenderAtItsBoundWaitsBehindItselfWhileOthersRun) {
  recorder calls;
  callDispatcher dispatcher({.threads = 8, .perSender = 2, .idleThreads = 1});
  for (int i = 0; i < 6; ++i) submit(dispatcher, ":1.1", calls.call("flood" + std::to_string(i), /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(2));
  // The second sender starts at once although the flood's calls came first and threads are free.
  // Gated too, so that it still runs when the counts are read.
  submit(dispatcher, ":1.2", calls.call("quick", /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(3));
  auto counts = dispatcher.snapshot();
  EXPECT_EQ(counts.running, 3u);
  EXPECT_EQ(counts.waiting, 4u);
  calls.open();
  ASSERT_TRUE(dispatcher.waitIdle(10s));
  const auto started = calls.started();
  ASSERT_EQ(started.size(), 7u);
  EXPECT_EQ(started[2], "quick");
}

TEST(callDispatcher, droppingASenderReleasesItsWaitingCallsOnly) {
  recorder calls;
  callDispatcher dispatcher({.threads = 8, .perSender = 2, .idleThreads = 1});
  for (int i = 0; i < 5; ++i) submit(dispatcher, ":1.1", calls.call("gone" + std::to_string(i), /*gated=*/true));
  submit(dispatcher, ":1.2", calls.call("stays", /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(3));
  EXPECT_EQ(dispatcher.dropSender(":1.1"), 3u);
  EXPECT_EQ(dispatcher.dropSender(":1.9"), 0u);
  EXPECT_EQ(calls.released(), (std::vector<std::string>{"gone2", "gone3", "gone4"}));
  EXPECT_EQ(dispatcher.snapshot().waiting, 0u);
  calls.open();
  ASSERT_TRUE(dispatcher.waitIdle(10s));
  EXPECT_EQ(calls.started().size(), 3u);
  EXPECT_EQ(dispatcher.snapshot().senders, 0u);
}

TEST(callDispatcher, closeReleasesWhatWaitsAndRefusesNewCalls) {
  recorder calls;
  callDispatcher dispatcher({.threads = 1, .perSender = 4, .idleThreads = 1});
  submit(dispatcher, ":1.1", calls.call("running", /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(1));
  submit(dispatcher, ":1.1", calls.call("waiting"));
  submit(dispatcher, ":1.2", calls.call("other"));
  EXPECT_EQ(dispatcher.close(), 2u);
  callDispatcher::task late = calls.call("late");
  EXPECT_FALSE(dispatcher.submit(":1.3", std::move(late)));
  EXPECT_TRUE(late) << "a refused call stays with the caller";
  EXPECT_FALSE(dispatcher.waitIdle(20ms));
  calls.open();
  EXPECT_TRUE(dispatcher.waitIdle(10s));
  EXPECT_EQ(calls.started(), (std::vector<std::string>{"running"}));
  EXPECT_EQ(calls.released().size(), 2u);
}

TEST(callDispatcher, idleIsReportedOnceTheLastCallEnds) {
  recorder calls;
  std::atomic<int> idle{0};
  callDispatcher dispatcher({.threads = 4, .perSender = 1, .idleThreads = 1}, [&] { ++idle; });
  submit(dispatcher, ":1.1", calls.call("a", /*gated=*/true));
  submit(dispatcher, ":1.1", calls.call("b"));
  submit(dispatcher, ":1.2", calls.call("c", /*gated=*/true));
  ASSERT_TRUE(calls.waitStarted(2));
  EXPECT_EQ(idle.load(), 0);
  calls.open();
  ASSERT_TRUE(dispatcher.waitIdle(10s));
  // waitIdle may return just before the hook runs on the last call's thread.
  for (int i = 0; i < 5000 && idle.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(idle.load(), 1);
  EXPECT_EQ(calls.started().size(), 3u);
}

}  // namespace
}  // namespace qiro::bus
