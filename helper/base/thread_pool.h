#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// How far a threadPool grows and how many idle threads it keeps.
struct threadPoolLimits {
  std::size_t maxThreads = 256;  // running tasks at most; later tasks wait in the queue
  std::size_t idleThreads = 4;   // threads kept waiting for work once the queue is empty
};

// Runs tasks that may block for a long time on threads that are reused. A task goes to an
// idle thread when there is one, to a new thread while fewer than maxThreads exist, and
// otherwise waits in a first-in first-out queue until a thread finishes its task. Submitting
// never waits for a task. A thread that finds the queue empty stays for the next task while
// fewer than idleThreads others wait, and ends otherwise; a thread that ends joins those that
// ended before it, so at most one ended thread waits to be joined.
class threadPool {
 public:
  explicit threadPool(threadPoolLimits limits = {});
  threadPool(const threadPool&) = delete;
  threadPool& operator=(const threadPool&) = delete;
  // Runs every task still queued, then joins every thread.
  ~threadPool();

  // Hands task to a thread or queues it. Fails only when no thread exists and none can be
  // started; the task is then dropped without running. Tasks must not throw.
  result<void> submit(std::function<void()> task);

  struct counts {
    std::size_t threads = 0;  // threads alive, idle ones included
    std::size_t idle = 0;     // threads waiting for work
    std::size_t queued = 0;   // tasks waiting for a thread
    std::size_t ended = 0;    // threads that ended and are not joined yet (each holds its stack)
  };
  counts snapshot() const;

  const threadPoolLimits& limits() const { return limits_; }

 private:
  void work(std::list<std::thread>::iterator self);

  const threadPoolLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable wake_;   // an idle thread has work or the pool stops
  std::condition_variable ended_;  // a thread ended (destruction waits for the last)
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;  // alive
  std::vector<std::thread> finished_;  // ended, to be joined outside mu_
  std::size_t idle_ = 0;
  std::size_t wakeups_ = 0;  // idle threads already called for a queued task
  bool stopping_ = false;
};

}  // namespace qiro
