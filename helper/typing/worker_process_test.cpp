#include "helper/typing/worker_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "helper/base/log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;

// Sends the process log to a file for the lifetime of the capture.
class logCapture {
 public:
  explicit logCapture(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    setLogDescriptor(fd_);
  }
  ~logCapture() {
    setLogDescriptor(STDERR_FILENO);
    ::close(fd_);
  }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // How many logged lines end with the message.
  size_t count(std::string_view message) const {
    const std::string text = readTextFile(path_);
    size_t n = 0;
    for (size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) {
      if (at + message.size() < text.size() && text[at + message.size()] == '\n') ++n;
    }
    return n;
  }
  std::string text() const { return readTextFile(path_); }

  // Waits (ten seconds at most) until a line ends with the message.
  bool waitFor(std::string_view message) const {
    for (int i = 0; i < 1000; ++i) {
      if (count(message) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A timer queue driven by the test: time moves only through advance().
class manualTimerQueue final : public timerQueue {
 public:
  struct entry {
    std::chrono::nanoseconds deadline;
    std::function<void()> fn;
    bool pending = true;
  };

  uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    entries.push_back(entry{now + delay, std::move(fn)});
    return entries.size();
  }
  bool cancel(uint64_t id) override { return std::exchange(entries.at(id - 1).pending, false); }

  // Moves the clock on and runs the pending timers that became due.
  void advance(std::chrono::nanoseconds by) {
    now += by;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].pending && entries[i].deadline <= now) {
        entries[i].pending = false;
        entries[i].fn();
      }
    }
  }

  std::chrono::nanoseconds now{0};
  std::vector<entry> entries;
};

// A worker whose reply depends on the end of the request line. It records each start and
// each request line next to itself.
constexpr const char* scriptedWorker = R"(#!/bin/sh
echo "$$" >> "$0.starts"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.requests"
  case "$line" in
    *crlf) printf 'OK\tcrlf %s\r\n' "$$" ;;
    *error-empty) printf 'ERROR\t\n' ;;
    *error-text) printf 'ERROR\tno such language\n' ;;
    *error-no-tab) printf 'ERROR\n' ;;
    *ok-no-tab) printf 'OK\n' ;;
    *ok-blank) printf 'OK %s\n' "$$" ;;
    *long)
      s=x; i=0
      while [ $i -lt 17 ]; do s="$s$s"; i=$((i+1)); done
      printf 'OK\t%s\n' "$s" ;;
    *exit-clean) exit 0 ;;
    *hang) printf 'OK\tpid %s\n' "$$"; exec sleep 1000 ;;
    *freeze) kill -STOP $$ ;;
    *freeze-once)
      if [ -e "$0.froze" ]; then printf 'OK\tpid %s\n' "$$"; else : > "$0.froze"; kill -STOP $$; fi ;;
    *slow-start)
      [ -e "$0.answered.$$" ] || sleep 1
      : > "$0.answered.$$"
      printf 'OK\tpid %s\n' "$$" ;;
    *token-*) printf 'OK\t%s\n' "${line##*token-}" ;;
    *exit-failed) exit 3 ;;
    *) printf 'OK\tpid %s\n' "$$" ;;
  esac
done
)";

class workerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { writeExecutable(script_, scriptedWorker); }

  std::unique_ptr<workerProcess> makeWorker(std::chrono::nanoseconds idleTimeout = {},
                                            std::unique_ptr<timerQueue> timers = nullptr,
                                            workerDeadlines deadlines = engineDeadlines) {
    return std::make_unique<workerProcess>(workerSettings{
        .name = std::string(engineWorkerName),
        .command =
            [this]() -> result<processSpec> {
              ++builds_;
              if (refusal_) return fail(*refusal_);
              processSpec invocation;
              invocation.path = script_;
              return invocation;
            },
        .deadlines = deadlines,
        .idleTimeout = idleTimeout,
        .timers = std::move(timers),
    });
  }

  // The payload of an "OK" reply, or the error text.
  static result<std::string> ask(workerProcess& worker, std::string_view word) {
    std::string payload;
    auto ok = worker.request("REQ\t" + std::string(word) + "\n", [&](std::string_view p) -> result<void> {
      payload = p;
      return {};
    });
    if (!ok) return fail(ok.error());
    return payload;
  }

  std::vector<std::string> starts() const { return lines(script_ + ".starts"); }
  std::vector<std::string> requests() const { return lines(script_ + ".requests"); }

  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = readTextFile(path);
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      out.push_back(text.substr(from, nl - from));
      from = nl + 1;
    }
    return out;
  }

  tempDirectory dir_;
  std::string script_ = dir_.path() + "/worker";
  std::atomic<int> builds_{0};
  std::optional<std::string> refusal_;
};

TEST(FlattenWorkerField, BlanksTabsAndLineBreaks) {
  EXPECT_EQ(flattenWorkerField("a\tb\r\nc\n"), "a b  c ");
  EXPECT_EQ(flattenWorkerField("plain words, äö"), "plain words, äö");
  EXPECT_EQ(flattenWorkerField(""), "");
}

TEST_F(workerProcessTest, ReplyFramingKeepsTheChild) {
  auto worker = makeWorker();
  auto first = ask(*worker, "hello");
  ASSERT_TRUE(first) << first.error().message();
  const std::string pid = first->substr(4);
  ASSERT_EQ(*first, "pid " + pid);

  struct replyCase {
    std::string word;
    std::optional<std::string> payload;  // unset: an error with text
    std::string errorText;
  } cases[] = {
      {"crlf", "crlf " + pid, ""},
      {"error-empty", std::nullopt, ""},
      {"error-text", std::nullopt, "no such language"},
      {"error-no-tab", std::nullopt, "invalid response from dictionary engine"},
      {"ok-no-tab", std::nullopt, "invalid response from dictionary engine"},
      {"ok-blank", std::nullopt, "invalid response from dictionary engine"},
      {"long", std::string(131072, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto got = ask(*worker, c.word);
    if (c.payload) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.errorText);
    }
    // The same child answers the next request.
    EXPECT_EQ(ask(*worker, "again").value_or(""), "pid " + pid);
  }
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(builds_.load(), 1);
}

TEST_F(workerProcessTest, ReaderErrorIsReturnedAndChildKept) {
  auto worker = makeWorker();
  auto failed = worker->request("REQ\tx\n", [](std::string_view) -> result<void> { return fail("decode it: bad"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "decode it: bad");
  EXPECT_TRUE(ask(*worker, "x"));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(workerProcessTest, RequestLineIsSentAsGiven) {
  auto worker = makeWorker();
  ASSERT_TRUE(worker->request("SUGGEST\tDE_CH\t7\tgrüe\n", [](std::string_view) -> result<void> { return {}; }));
  EXPECT_EQ(readTextFile(script_ + ".requests"), "SUGGEST\tDE_CH\t7\tgrüe\n");
}

TEST_F(workerProcessTest, ChildKilledBetweenRequestsIsReplacedWithinTheRequest) {
  logCapture log(dir_.path() + "/log");
  auto worker = makeWorker();
  auto first = ask(*worker, "one");
  ASSERT_TRUE(first);
  const pid_t oldPid = std::stoi(first->substr(4));
  ASSERT_EQ(::kill(oldPid, SIGKILL), 0);
  // Its exit watcher reports it on its own, before any request notices.
  EXPECT_TRUE(log.waitFor("dictionary engine stopped: signal: killed")) << log.text();

  auto second = ask(*worker, "two");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(workerProcessTest, TwoFailedAttemptsMakeTheWorkerUnavailable) {
  logCapture log(dir_.path() + "/log");
  auto worker = makeWorker();
  for (const char* word : {"exit-failed", "exit-clean"}) {
    SCOPED_TRACE(word);
    auto got = ask(*worker, word);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "dictionary engine is unavailable");
  }
  EXPECT_EQ(starts().size(), 4u);  // two per request: the retry and no more
  // The next request starts afresh.
  EXPECT_TRUE(ask(*worker, "fine"));
  EXPECT_EQ(starts().size(), 5u);
  worker.reset();
  // Failures are logged; a clean exit is not.
  EXPECT_EQ(log.count("dictionary engine stopped: exit status 3"), 2u) << log.text();
  EXPECT_EQ(log.text().find("exit status 0"), std::string::npos) << log.text();
}

TEST_F(workerProcessTest, RefusedOrFailedStartIsReturnedWithoutRetry) {
  refusal_ = "no prediction dictionaries are installed";
  auto worker = makeWorker();
  auto got = ask(*worker, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no prediction dictionaries are installed");
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_TRUE(starts().empty());

  // The next request tries again: files may have been installed meanwhile.
  refusal_.reset();
  EXPECT_TRUE(ask(*worker, "x"));
  EXPECT_EQ(builds_.load(), 2);

  workerProcess missing(workerSettings{
      .name = std::string(swipeWorkerName),
      .command = [this]() -> result<processSpec> {
        processSpec invocation;
        invocation.path = dir_.path() + "/absent";
        return invocation;
      },
  });
  auto startError = missing.request("X\n", [](std::string_view) -> result<void> { return {}; });
  ASSERT_FALSE(startError);
  EXPECT_EQ(startError.error().message(), "fork/exec " + dir_.path() + "/absent: no such file or directory");
}

TEST_F(workerProcessTest, CloseKillsTheChildAndDoesNothingWhenIdle) {
  logCapture log(dir_.path() + "/log");
  auto worker = makeWorker();
  worker->close();
  EXPECT_EQ(builds_.load(), 0);

  // The child no longer reads its input, so only the kill ends it.
  auto first = ask(*worker, "hang");
  ASSERT_TRUE(first);
  worker->close();
  EXPECT_TRUE(log.waitFor("dictionary engine stopped: signal: killed")) << log.text();
  worker->close();
  auto second = ask(*worker, "x");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(workerProcessTest, ConcurrentRequestsAreServedOneAtATime) {
  auto worker = makeWorker();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto got = ask(*worker, "t" + std::to_string(t) + "-" + std::to_string(i));
        if (!got || !got->starts_with("pid ")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto seen = requests();
  EXPECT_EQ(seen.size(), 100u);
  for (const auto& line : seen) EXPECT_TRUE(line.starts_with("REQ\tt")) << line;
  EXPECT_EQ(starts().size(), 1u);
}

// Whether process pid reaches a state in `states` ("T" stopped; "Z" or gone: ended) within a
// minute (a guard only).
bool reachesState(pid_t pid, std::string_view states) {
  for (int i = 0; i < 6000; ++i) {
    const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
    if (stat.empty() && states.find('X') != std::string_view::npos) return true;
    if (!stat.empty() && states.find(state) != std::string_view::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(workerProcessTest, ChildThatStopsAnsweringIsKilledAtTheDeadlineAndReplacedOnce) {
  logCapture log(dir_.path() + "/log");
  auto worker = makeWorker({}, nullptr, workerDeadlines{.reply = 200ms, .firstReply = 200ms});
  ASSERT_TRUE(ask(*worker, "x"));

  // The child freezes once: the attempt fails at the deadline and a new child answers.
  auto recovered = ask(*worker, "freeze-once");
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_EQ(starts().size(), 2u);

  // Every child freezes: two attempts, then the failure text of a dead worker.
  auto frozen = ask(*worker, "freeze");
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(), "dictionary engine is unavailable");
  const auto pids = starts();
  ASSERT_EQ(pids.size(), 3u);
  // The frozen children were killed, not left stopped.
  for (const auto& pid : pids) EXPECT_TRUE(reachesState(std::stoi(pid), "ZX")) << pid;
  EXPECT_EQ(log.count("dictionary engine did not answer within 200 ms"), 3u) << log.text();
  EXPECT_TRUE(log.waitFor("dictionary engine stopped: signal: killed")) << log.text();

  // The next request starts afresh.
  EXPECT_TRUE(ask(*worker, "x"));
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(workerProcessTest, FirstReplyOfANewChildGetsTheLongerDeadline) {
  // Each child takes a second before its first reply (it is loading), then answers at once.
  auto worker = makeWorker({}, nullptr, workerDeadlines{.reply = 100ms, .firstReply = 1min});
  auto first = ask(*worker, "slow-start");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ask(*worker, "slow-start").value_or(""), *first);
  EXPECT_EQ(starts().size(), 1u);
}

// A request split in two: the child has the line and answers while the caller works; the reply
// is read by finish() with the retries of request(), and one never finished is still read.
TEST_F(workerProcessTest, BegunExchangeIsAnsweredBeforeItsFinishAndKeepsRepliesPaired) {
  auto worker = makeWorker({}, nullptr, workerDeadlines{.reply = 200ms, .firstReply = 10s});
  std::string payload;
  const auto keep = [&payload](std::string_view p) -> result<void> {
    payload = p;
    return {};
  };
  {
    auto exchange = worker->begin("REQ\ttoken-early\n");
    // The child received the line before finish() was called.
    for (int i = 0; i < 1000 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(requests(), std::vector<std::string>{"REQ\ttoken-early"});
    ASSERT_TRUE(exchange.finish(keep));
    EXPECT_EQ(payload, "early");
    auto again = exchange.finish(keep);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "dictionary engine exchange already finished");
  }

  {
    // Finished only after the reply deadline (the caller was busy with another worker): the
    // reply waiting in the pipe is taken, and the child is kept.
    auto exchange = worker->begin("REQ\ttoken-waiting\n");
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(exchange.finish(keep));
    EXPECT_EQ(payload, "waiting");
    EXPECT_EQ(starts().size(), 1u);
  }

  // Dropped without finish(): its reply does not reach the next request.
  { auto dropped = worker->begin("REQ\ttoken-dropped\n"); }
  EXPECT_EQ(ask(*worker, "token-next").value_or(""), "next");

  // A child that stops answering after the line went out is replaced within finish().
  auto exchange = worker->begin("REQ\tfreeze-once\n");
  ASSERT_TRUE(exchange.finish(keep));
  EXPECT_TRUE(payload.starts_with("pid ")) << payload;
  EXPECT_EQ(starts().size(), 2u);

  // A refused start is the exchange's error, as it is the request's.
  worker->close();
  refusal_ = "dictionary engine is not installed";
  auto refused = worker->begin("REQ\tx\n").finish(keep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dictionary engine is not installed");
  EXPECT_EQ(starts().size(), 2u);
}

// close() and stop() while a request waits for a frozen child: they do not wait for its
// deadline, and the request ends at once.
class frozenExchangeTest : public workerProcessTest {
 protected:
  void SetUp() override {
    workerProcessTest::SetUp();
    worker_ = makeWorker({}, nullptr, workerDeadlines{.reply = 10min, .firstReply = 10min});
    pending_ = std::async(std::launch::async, [this] { return ask(*worker_, "freeze"); });
    // Wait until the child has stopped itself in the middle of the exchange.
    for (int i = 0; i < 6000 && starts().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(starts().size(), 1u);
    frozenPid_ = std::stoi(starts()[0]);
    ASSERT_TRUE(reachesState(frozenPid_, "T"));
  }
  void TearDown() override {
    if (worker_) worker_->stop();
  }

  // Runs fn on another thread; false when it has not returned after a minute (a guard only).
  static bool returns(std::function<void()> fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    return done.wait_for(1min) == std::future_status::ready;
  }

  std::unique_ptr<workerProcess> worker_;
  std::future<result<std::string>> pending_;
  pid_t frozenPid_ = 0;
};

TEST_F(frozenExchangeTest, CloseKillsWithoutWaitingAndLaterRequestsStartAgain) {
  ASSERT_TRUE(returns([this] { worker_->close(); }));
  EXPECT_TRUE(reachesState(frozenPid_, "ZX"));
  ASSERT_EQ(pending_.wait_for(1min), std::future_status::ready);
  auto ended = pending_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "dictionary engine is unavailable");
  EXPECT_EQ(starts().size(), 1u);  // closed on purpose: no second attempt

  EXPECT_TRUE(ask(*worker_, "x"));
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(frozenExchangeTest, StopEndsTheExchangeAndEveryQueuedRequestWithoutStartingAChild) {
  // A second request waits for the supervisor behind the frozen one.
  auto queued = std::async(std::launch::async, [this] { return ask(*worker_, "x"); });
  ASSERT_TRUE(returns([this] { worker_->stop(); }));
  EXPECT_TRUE(reachesState(frozenPid_, "ZX"));
  for (auto* request : {&pending_, &queued}) {
    ASSERT_EQ(request->wait_for(1min), std::future_status::ready);
    auto got = request->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "dictionary engine is unavailable");
  }
  EXPECT_FALSE(ask(*worker_, "x"));
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(workerProcessTest, RepliesStayPairedWithTheirRequestsUnderConcurrencyAndCloses) {
  auto worker = makeWorker();
  constexpr int threads = 8;
  constexpr int perThread = 40;
  std::atomic<int> answered{0};
  std::atomic<int> mismatched{0};
  std::atomic<bool> done{false};
  // Closes after every ten answers, so that requests meet killed children and fresh ones.
  std::thread closer([&] {
    for (int next = 10; !done; std::this_thread::sleep_for(1ms)) {
      if (answered.load() < next) continue;
      worker->close();
      next += 10;
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        auto got = ask(*worker, "token-" + token);
        if (!got) continue;  // a close ended the exchange
        ++answered;
        if (*got != token) ++mismatched;
      }
    });
  }
  for (auto& c : callers) c.join();
  done = true;
  closer.join();
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(starts().size(), 1u);
}

class idleWorkerTest : public workerProcessTest {
 protected:
  void SetUp() override {
    workerProcessTest::SetUp();
    auto timers = std::make_unique<manualTimerQueue>();
    timers_ = timers.get();
    worker_ = makeWorker(predictionIdleTimeout, std::move(timers));
  }

  manualTimerQueue* timers_ = nullptr;
  std::unique_ptr<workerProcess> worker_;
};

TEST_F(idleWorkerTest, IdleTimerClosesTheChildOnlyAfterAFullMinuteWithoutSuccess) {
  auto first = ask(*worker_, "x");
  ASSERT_TRUE(first);
  ASSERT_EQ(timers_->entries.size(), 1u);
  EXPECT_EQ(timers_->entries[0].deadline, 60s);

  timers_->advance(59s);
  auto reused = ask(*worker_, "x");  // re-arms until 119 s
  EXPECT_EQ(reused.value_or(""), *first);

  timers_->advance(59s);  // 118 s: still alive
  EXPECT_EQ(starts().size(), 1u);
  timers_->advance(2s);  // 120 s: 61 s after the last success
  auto fresh = ask(*worker_, "x");
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(idleWorkerTest, LateTimerOfAnOlderGenerationDoesNothing) {
  auto first = ask(*worker_, "x");
  ASSERT_TRUE(first);
  // A second success supersedes the first timer. Its callback may already be on its way (the
  // queue took it before the cancel); running it must not touch the child.
  ASSERT_TRUE(ask(*worker_, "x"));
  ASSERT_EQ(timers_->entries.size(), 2u);
  EXPECT_FALSE(timers_->entries[0].pending);
  timers_->entries[0].fn();
  EXPECT_EQ(ask(*worker_, "x").value_or(""), *first);

  // Likewise after a close: the timer armed before it must not kill the child started after it.
  const size_t armedBeforeClose = timers_->entries.size() - 1;
  worker_->close();
  auto restarted = ask(*worker_, "x");
  ASSERT_TRUE(restarted);
  timers_->entries[armedBeforeClose].fn();
  EXPECT_EQ(ask(*worker_, "x").value_or(""), *restarted);
}

TEST_F(idleWorkerTest, FailedRepliesDoNotRearmTheTimer) {
  ASSERT_TRUE(ask(*worker_, "x"));
  for (const char* word : {"error-text", "ok-no-tab"}) EXPECT_FALSE(ask(*worker_, word));
  EXPECT_FALSE(worker_->request("REQ\tx\n", [](std::string_view) -> result<void> { return fail("bad"); }));
  EXPECT_EQ(timers_->entries.size(), 1u);

  // The timer armed by the success still closes the child on time.
  timers_->advance(60s);
  ASSERT_TRUE(ask(*worker_, "x"));
  EXPECT_EQ(starts().size(), 2u);
}

}  // namespace
}  // namespace qiro
