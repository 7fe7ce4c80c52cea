#include "helper/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qiro {

// What the timer thread ends when a deadline passes. Named, not anonymous: context::state, which
// has external linkage, derives from it.
namespace contextTimers {
struct timerTarget {
  virtual ~timerTarget() = default;
  virtual void expire() = 0;
};
}  // namespace contextTimers
using contextTimers::timerTarget;

namespace {

error canceledError() { return error("context canceled", errorKind::cancelled); }
error deadlineError() { return error("context deadline exceeded", errorKind::deadlineExceeded); }

}  // namespace

struct context::state final : timerTarget {
  std::shared_ptr<state> parent;  // keeps the parent's timer and propagation alive
  std::optional<clock::time_point> deadline;
  bool ownTimer = false;  // registered with the timer thread (deadline earlier than the parent's)
  uint64_t timerId = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<error> err;
  std::vector<std::weak_ptr<state>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallbackId = 1;
  uint64_t runningCallback = 0;  // id of the callback being called, 0 when none
  std::thread::id runningThread;

  ~state();

  // Ends this context and its children with e, unless it already ended.
  void finish(const error& e);
  // Ends the context with deadlineError when its deadline has passed; true when done.
  bool checkDone();
  void expire() override { checkDone(); }
};

namespace {

// One thread for every deadline. Entries hold weak references: a context that goes away removes
// its entry, and one that already ended is skipped.
class timerThread {
 public:
  static timerThread& instance() {
    // Never destroyed: the thread may still be waiting when the process exits.
    static timerThread* timer = new timerThread();
    return *timer;
  }

  uint64_t add(context::clock::time_point when, std::weak_ptr<timerTarget> s) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    entries_.emplace(std::make_pair(when, id), std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The thread wakes by itself in time for anything at or after the moment it sleeps until.
    // Deadlines of calls that follow one another come later and later, so most adds need no
    // wake-up: waking the thread for each would cost every worker exchange a thread switch.
    if (when < sleepsUntil_) cv_.notify_one();
    return id;
  }

  void remove(context::clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  using key = std::pair<context::clock::time_point, uint64_t>;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleepsUntil_ = context::clock::time_point::max();
        cv_.wait(lock);
        sleepsUntil_ = context::clock::time_point::min();
        continue;
      }
      const auto when = entries_.begin()->first.first;
      if (context::clock::now() < when) {
        sleepsUntil_ = when;
        cv_.wait_until(lock, when);
        sleepsUntil_ = context::clock::time_point::min();
        continue;
      }
      std::weak_ptr<timerTarget> weak = std::move(entries_.begin()->second);
      entries_.erase(entries_.begin());
      lock.unlock();
      // The strong reference lives only in this block: the state's destructor takes mu_.
      if (auto s = weak.lock()) s->expire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<key, std::weak_ptr<timerTarget>> entries_;
  uint64_t nextId_ = 1;
  bool started_ = false;
  // When the thread waits: the moment it wakes by itself (max while there is nothing to wait
  // for). While it runs: min, as it looks at the entries again before it waits.
  context::clock::time_point sleepsUntil_ = context::clock::time_point::max();
};

}  // namespace

context::state::~state() {
  if (ownTimer) timerThread::instance().remove(*deadline, timerId);
}

void context::state::finish(const error& e) {
  std::vector<std::weak_ptr<state>> kids;
  {
    std::unique_lock lock(mu);
    if (err) return;
    err = e;
    kids.swap(children);
    cv.notify_all();
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      std::function<void()> fn = std::move(first->second);
      runningCallback = first->first;
      runningThread = std::this_thread::get_id();
      callbacks.erase(first);
      lock.unlock();
      fn();
      lock.lock();
      runningCallback = 0;
      cv.notify_all();
    }
  }
  for (auto& weak : kids) {
    if (auto child = weak.lock()) child->finish(e);
  }
}

bool context::state::checkDone() {
  {
    std::lock_guard lock(mu);
    if (err) return true;
    if (!deadline || clock::now() < *deadline) return false;
  }
  // A deadline inherited from the parent ends the parent, which ends its children in turn. That
  // propagation may be under way on another thread (the timer's), so this context ends itself as
  // well: once done() is true, err() is set.
  if (!ownTimer && parent) parent->checkDone();
  finish(deadlineError());
  return true;
}

context context::background() { return context(nullptr); }

context context::withCancel() const {
  auto child = std::make_shared<state>();
  if (!s_) return context(std::move(child));
  child->parent = s_;
  child->deadline = s_->deadline;
  std::optional<error> parentErr;
  {
    std::lock_guard lock(s_->mu);
    if (s_->err) {
      parentErr = s_->err;
    } else {
      // Drop children that went away so a long-lived parent does not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<state>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentErr) child->finish(*parentErr);
  return context(std::move(child));
}

context context::withDeadline(clock::time_point when) const {
  if (s_ && s_->deadline && *s_->deadline <= when) return withCancel();
  context c = withCancel();
  c.s_->deadline = when;
  c.s_->ownTimer = true;
  c.s_->timerId = timerThread::instance().add(when, c.s_);
  c.s_->checkDone();
  return c;
}

context context::withTimeout(std::chrono::nanoseconds timeout) const {
  return withDeadline(clock::now() + std::chrono::duration_cast<clock::duration>(timeout));
}

void context::cancel() const {
  if (s_) s_->finish(canceledError());
}

bool context::done() const { return s_ && s_->checkDone(); }

std::optional<error> context::err() const {
  if (!s_) return std::nullopt;
  s_->checkDone();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<context::clock::time_point> context::deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

bool context::waitFor(clock::duration timeout) const {
  const auto until = clock::now() + timeout;
  if (!s_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  for (;;) {
    if (s_->checkDone()) return true;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    {
      std::unique_lock lock(s_->mu);
      if (s_->err) return true;
      if (clock::now() >= until) return false;
      s_->cv.wait_until(lock, wake);
    }
  }
}

void context::wait() const {
  if (!s_) {
    // Never done: sleep for good.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!waitFor(std::chrono::hours(24))) {
  }
}

context::registration context::onDone(std::function<void()> fn) const {
  if (!s_) return registration();
  if (s_->checkDone()) {
    fn();
    return registration();
  }
  {
    std::lock_guard lock(s_->mu);
    if (!s_->err) {
      const uint64_t id = s_->nextCallbackId++;
      s_->callbacks.emplace(id, std::move(fn));
      return registration(s_, id);
    }
  }
  fn();
  return registration();
}

context::registration::registration(registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

context::registration& context::registration::operator=(registration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

context::registration::~registration() { reset(); }

void context::registration::reset() {
  const uint64_t id = std::exchange(id_, 0);
  auto s = owner_.lock();
  owner_.reset();
  if (!s || id == 0) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  if (s->runningThread == std::this_thread::get_id()) return;  // unregistering from inside it
  s->cv.wait(lock, [&] { return s->runningCallback != id; });
}

}  // namespace qiro
