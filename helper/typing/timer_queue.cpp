#include "helper/typing/timer_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qiro {

namespace {

class threadTimerQueue final : public timerQueue {
 public:
  threadTimerQueue() = default;
  threadTimerQueue(const threadTimerQueue&) = delete;
  threadTimerQueue& operator=(const threadTimerQueue&) = delete;

  ~threadTimerQueue() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      pending_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(delay);
    uint64_t id;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      id = ++lastId_;
      pending_.emplace(id, entry{deadline, std::move(fn)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      // A timer re-armed after each request comes later than the one the thread waits for:
      // it finds the new one when it wakes, without a thread switch per request.
      wake = deadline < sleepsUntil_;
    }
    if (wake) wake_.notify_all();
    return id;
  }

  bool cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    return pending_.erase(id) > 0;
  }

 private:
  using clock = std::chrono::steady_clock;
  struct entry {
    clock::time_point deadline;
    std::function<void()> fn;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (pending_.empty()) {
        sleepsUntil_ = clock::time_point::max();
        wake_.wait(lock);
        sleepsUntil_ = clock::time_point::min();
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.deadline < next->second.deadline) next = it;
      }
      if (const clock::time_point until = next->second.deadline; clock::now() < until) {
        // Woken early by a new timer, a cancel or the end: look again. The deadline is copied
        // because a cancel may erase the entry while this thread waits.
        sleepsUntil_ = until;
        wake_.wait_until(lock, until);
        sleepsUntil_ = clock::time_point::min();
        continue;
      }
      std::function<void()> fn = std::move(next->second.fn);
      pending_.erase(next);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<uint64_t, entry> pending_;
  uint64_t lastId_ = 0;
  bool quit_ = false;
  // When the thread waits: the moment it wakes by itself (max while nothing is pending). While
  // it runs: min, as it looks at the pending timers again before it waits.
  clock::time_point sleepsUntil_ = clock::time_point::max();
  std::thread thread_;
};

}  // namespace

std::unique_ptr<timerQueue> makeThreadTimerQueue() { return std::make_unique<threadTimerQueue>(); }

}  // namespace qiro
