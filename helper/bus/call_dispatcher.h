#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "helper/base/error.h"

namespace qiro {
class threadPool;
}

namespace qiro::bus {

// How many method calls run at once.
struct callDispatcherLimits {
  std::size_t threads = 256;  // calls running at once, all senders together
  std::size_t perSender = 16;  // calls of one sender running at once
  std::size_t idleThreads = 4;  // threads kept waiting for the next call
};

// Runs the method calls of many senders (unique bus names) on one pool of reused threads, so
// that no sender can hold up the others.
//
// Each sender has a first-in first-out queue of its own. A call starts at once when its sender
// has no call waiting, fewer than perSender of its calls run, and fewer than `threads` calls
// run in all; otherwise it waits in its sender's queue. When a call ends, its thread takes the
// next waiting call from the senders in turn (round-robin over the senders that may start one),
// so a sender that floods the service waits behind its own calls while the calls of everyone
// else go ahead. A queued call costs its task and nothing else: no thread, no stack.
//
// Submitting never waits. Tasks must not throw.
class callDispatcher {
 public:
  // A call: task(true) runs it, task(false) releases it without running it (its sender left the
  // bus, or the connection closed, so no reply could reach anyone).
  using task = std::function<void(bool run)>;

  // `onIdle` runs on the thread of the last call to end whenever no call is left running or
  // waiting; it must be quick and must not call back into the dispatcher.
  explicit callDispatcher(callDispatcherLimits limits = {}, std::function<void()> onIdle = {});
  callDispatcher(const callDispatcher&) = delete;
  callDispatcher& operator=(const callDispatcher&) = delete;
  // Releases the calls still waiting, waits for the running ones and joins every thread.
  ~callDispatcher();

  // Starts `call` for `sender` or queues it, taking it over. Fails when no thread can be
  // started for it or the dispatcher is closed; `call` is then left to the caller, neither run
  // nor released.
  result<void> submit(const std::string& sender, task&& call);

  // Releases every call of `sender` still waiting; running ones finish. Returns how many were
  // released.
  std::size_t dropSender(const std::string& sender);
  // Releases every waiting call of every sender; from now on new calls are released at once.
  std::size_t close();

  // Waits at most `limit` (without limit when nullopt) until no call is running or waiting.
  bool waitIdle(std::optional<std::chrono::milliseconds> limit);

  struct counts {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t senders = 0;  // senders with a call running or waiting
  };
  counts snapshot() const;

  const callDispatcherLimits& limits() const { return limits_; }

 private:
  struct senderQueue {
    std::deque<task> waiting;
    std::size_t running = 0;
    bool inTurn = false;  // listed in turns_
  };

  void work(std::string sender, task call);
  // Under mu_: the next waiting call by turn, counted as running; false when none may start.
  bool takeNext(std::string& sender, task& call);
  bool idleLocked() const { return running_ == 0 && waiting_ == 0; }

  const callDispatcherLimits limits_;
  const std::function<void()> onIdle_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::string, senderQueue> senders_;
  // Senders whose queue may start a call, in turn. Entries of senders that meanwhile had their
  // queue dropped are skipped when they come up.
  std::deque<std::string> turns_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  bool closed_ = false;
  std::unique_ptr<threadPool> pool_;  // last: its destructor joins threads that use the rest
};

}  // namespace qiro::bus
