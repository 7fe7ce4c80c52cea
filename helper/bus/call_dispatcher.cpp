#include "helper/bus/call_dispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "helper/base/thread_pool.h"

namespace qiro::bus {

callDispatcher::callDispatcher(callDispatcherLimits limits, std::function<void()> onIdle)
    : limits_{.threads = std::max<std::size_t>(limits.threads, 1),
              .perSender = std::max<std::size_t>(limits.perSender, 1),
              .idleThreads = limits.idleThreads},
      onIdle_(std::move(onIdle)),
      pool_(std::make_unique<threadPool>(
          threadPoolLimits{.maxThreads = limits_.threads, .idleThreads = limits_.idleThreads})) {}

callDispatcher::~callDispatcher() {
  close();
  waitIdle(std::nullopt);
  pool_.reset();
}

result<void> callDispatcher::submit(const std::string& sender, task&& call) {
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      refused = true;
    } else {
      senderQueue& queue = senders_[sender];
      if (!queue.waiting.empty() || queue.running >= limits_.perSender || running_ >= limits_.threads) {
        queue.waiting.push_back(std::move(call));
        ++waiting_;
        // Held back only by the total: it may start as soon as any call ends.
        if (queue.running < limits_.perSender && !queue.inTurn) {
          queue.inTurn = true;
          turns_.push_back(sender);
        }
        return {};
      }
      ++queue.running;
      ++running_;
    }
  }
  if (refused) return fail("the connection is closed");
  // The pool never queues: fewer than `threads` calls run, so a thread is idle or may start.
  // The task stays ours until the pool has taken it, so that a refused one can be released.
  auto shared = std::make_shared<task>(std::move(call));
  call = nullptr;
  result<void> started = fail("cannot start a thread for the call");
  try {
    started = pool_->submit([this, sender, shared] { work(sender, std::move(*shared)); });
  } catch (...) {
  }
  if (started) return {};
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(sender);
    --it->second.running;
    --running_;
    if (it->second.running == 0 && it->second.waiting.empty()) senders_.erase(it);
    idle = idleLocked();
  }
  call = std::move(*shared);
  if (idle) idle_.notify_all();
  return started;
}

void callDispatcher::work(std::string sender, task call) {
  for (;;) {
    call(true);
    call = nullptr;  // what the call holds goes before the lock is taken
    std::unique_lock lock(mu_);
    auto it = senders_.find(sender);
    --it->second.running;
    --running_;
    senderQueue& queue = it->second;
    if (queue.waiting.empty()) {
      if (queue.running == 0) senders_.erase(it);
    } else if (!queue.inTurn) {
      // Behind every sender already waiting for its turn.
      queue.inTurn = true;
      turns_.push_back(sender);
    }
    if (!takeNext(sender, call)) {
      const bool idle = idleLocked();
      lock.unlock();
      if (idle) {
        idle_.notify_all();
        if (onIdle_) onIdle_();
      }
      return;
    }
  }
}

bool callDispatcher::takeNext(std::string& sender, task& call) {
  if (running_ >= limits_.threads) return false;
  while (!turns_.empty()) {
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    auto it = senders_.find(name);
    if (it == senders_.end()) continue;
    senderQueue& queue = it->second;
    queue.inTurn = false;
    if (queue.waiting.empty() || queue.running >= limits_.perSender) continue;
    call = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    --waiting_;
    ++queue.running;
    ++running_;
    if (!queue.waiting.empty() && queue.running < limits_.perSender) {
      queue.inTurn = true;
      turns_.push_back(name);
    }
    sender = std::move(name);
    return true;
  }
  return false;
}

std::size_t callDispatcher::dropSender(const std::string& sender) {
  // A call waits only while calls run (its sender's or, at the total, anyone's), so dropping
  // waiting calls never leaves the dispatcher idle: those running still end.
  std::deque<task> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = senders_.find(sender);
    if (it == senders_.end()) return 0;
    dropped.swap(it->second.waiting);
    waiting_ -= dropped.size();
    if (it->second.running == 0) senders_.erase(it);
  }
  for (auto& call : dropped) call(false);
  return dropped.size();
}

std::size_t callDispatcher::close() {
  std::vector<std::deque<task>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (!it->second.waiting.empty()) dropped.push_back(std::move(it->second.waiting));
      it->second.waiting.clear();
      it = it->second.running == 0 ? senders_.erase(it) : std::next(it);
    }
    turns_.clear();
    waiting_ = 0;
  }
  std::size_t count = 0;
  for (auto& queue : dropped) {
    for (auto& call : queue) call(false);
    count += queue.size();
  }
  idle_.notify_all();
  return count;
}

bool callDispatcher::waitIdle(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(mu_);
  if (!limit) {
    idle_.wait(lock, [&] { return idleLocked(); });
    return true;
  }
  return idle_.wait_for(lock, *limit, [&] { return idleLocked(); });
}

callDispatcher::counts callDispatcher::snapshot() const {
  std::lock_guard lock(mu_);
  return counts{.running = running_, .waiting = waiting_, .senders = senders_.size()};
}

}  // namespace qiro::bus
