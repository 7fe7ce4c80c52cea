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
    {
      std::lock_guard lock(mu_);
      id = ++lastId_;
      pending_.emplace(id, entry{deadline, std::move(fn)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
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
        wake_.wait(lock);
        continue;
      }
      auto next = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.deadline < next->second.deadline) next = it;
      }
      if (const clock::time_point until = next->second.deadline; clock::now() < until) {
        // Woken early by a new timer, a cancel or the end: look again. The deadline is copied
        // because a cancel may erase the entry while this thread waits.
        wake_.wait_until(lock, until);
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
  std::thread thread_;
};

}  // namespace

std::unique_ptr<timerQueue> makeThreadTimerQueue() { return std::make_unique<threadTimerQueue>(); }

}  // namespace qiro
