#include "helper/base/thread_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qiro {

threadPool::threadPool(threadPoolLimits limits) : limits_(limits) {}

threadPool::~threadPool() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    // Threads drain the queue before they end; each moves itself to finished_.
    ended_.wait(lock, [&] { return threads_.empty(); });
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

result<void> threadPool::submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  result<void> outcome;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    finished.swap(finished_);
    queue_.push_back(std::move(task));
    if (idle_ > wakeups_) {
      ++wakeups_;
      wake = true;
    } else if (threads_.size() < std::max<std::size_t>(limits_.maxThreads, 1)) {
      // The new thread waits for mu_ before it looks at its iterator or the queue.
      auto self = threads_.emplace(threads_.end());
      try {
        *self = std::thread(&threadPool::work, this, self);
      } catch (const std::system_error& e) {
        threads_.erase(self);
        // A running thread takes the task when it is done; with none the task cannot run.
        if (threads_.empty()) {
          queue_.pop_back();
          outcome = fail(std::string("start a thread: ") + e.what());
        }
      }
    }
    // Otherwise every thread is busy and the task waits its turn in the queue.
  }
  // Woken after the unlock, the idle thread finds mu_ free instead of blocking on it at once.
  if (wake) wake_.notify_one();
  // Threads that ended have left work() or are about to; joining them is brief.
  for (auto& t : finished) t.join();
  return outcome;
}

threadPool::counts threadPool::snapshot() const {
  std::lock_guard lock(mu_);
  return counts{.threads = threads_.size(), .idle = idle_, .queued = queue_.size(), .ended = finished_.size()};
}

void threadPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_ || idle_ >= limits_.idleThreads) {
      if (finished_.empty()) break;
      // Join the threads that ended before this one now: an ended thread keeps its stack
      // mapped until it is joined, and after a burst of calls hundreds of them would otherwise
      // wait for the next call. This thread is joined by the next one to end or by submit.
      std::vector<std::thread> ended;
      ended.swap(finished_);
      lock.unlock();
      for (auto& t : ended) t.join();
      lock.lock();
      continue;  // work may have arrived meanwhile
    }
    ++idle_;
    wake_.wait(lock, [&] { return wakeups_ > 0 || stopping_; });
    --idle_;
    if (wakeups_ > 0) --wakeups_;
  }
  // Joined by the next thread to end, the next submit or the destructor.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  if (threads_.empty()) ended_.notify_all();
}

}  // namespace qiro
