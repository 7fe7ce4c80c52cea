#include "helper/typing/worker_process.h"

#include <system_error>
#include <utility>

#include "helper/base/context.h"
#include "helper/base/log.h"

namespace qiro {

std::string flattenWorkerField(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

workerProcess::workerProcess(workerSettings settings) : settings_(std::move(settings)) {
  if (settings_.idleTimeout > std::chrono::nanoseconds::zero() && !settings_.timers) {
    settings_.timers = makeThreadTimerQueue();
  }
}

workerProcess::~workerProcess() {
  stop();
  std::vector<exitWatcher> watchers;
  {
    std::lock_guard lock(mu);
    watchers = std::move(watchers_);
  }
  // A timer callback that already began waits for mu, finds the generation moved on and
  // returns; destroying the queue waits for it. mu must not be held here.
  settings_.timers.reset();
  // The children were killed above, so every watcher's wait ends.
  for (auto& w : watchers) w.thread.join();
}

void workerProcess::close() {
  std::shared_ptr<childProcess> child;
  {
    std::lock_guard lock(childMu_);
    ++closes_;
    child = live_;
  }
  // A request waiting for this child's reply sees its output end now, so mu is free soon.
  if (child) child->kill();
  std::lock_guard lock(mu);
  resetLocked();
}

void workerProcess::stop() {
  {
    std::lock_guard lock(childMu_);
    stopped_ = true;
  }
  close();
}

bool workerProcess::closedSinceStartLocked() {
  std::lock_guard lock(childMu_);
  return stopped_ || closes_ != commandCloses_;
}

void workerProcess::joinFinishedWatchersLocked() {
  std::erase_if(watchers_, [](exitWatcher& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
}

result<void> workerProcess::startLocked() {
  uint64_t closes = 0;
  {
    std::lock_guard lock(childMu_);
    if (stopped_) return fail(settings_.name + " is unavailable");
    closes = closes_;
  }
  // A close() since the child started has killed it already.
  if (command && closes != commandCloses_) resetLocked();
  if (command) return {};
  auto invocation = settings_.command();
  if (!invocation) return fail(invocation.error());
  invocation->stderrMode = outputMode::inherit;
  auto started = childProcess::start(*invocation);
  if (!started) return fail(started.error());
  std::shared_ptr<childProcess> child = std::move(*started);

  joinFinishedWatchersLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The watcher shares the child (not the supervisor), so it touches nothing that the
  // supervisor frees; the supervisor still joins it before it goes away.
  std::thread watcher;
  try {
    watcher = std::thread([child, finished, name = settings_.name] {
      const processStatus status = child->wait();
      if (!status.success()) logf("{} stopped: {}", name, status.describe());
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    child->kill();  // the child's destructor reaps it
    return fail(std::string("start exit watcher: ") + e.what());
  }
  watchers_.push_back(exitWatcher{std::move(watcher), std::move(finished)});
  {
    std::lock_guard lock(childMu_);
    if (stopped_ || closes_ != closes) {
      // Closed while it started: it is not ours to use (its watcher reaps it).
      child->kill();
      return fail(settings_.name + " is unavailable");
    }
    live_ = child;
  }
  command = std::move(child);
  commandCloses_ = closes;
  answered_ = false;
  return {};
}

void workerProcess::resetProcessLocked() {
  if (!command) return;
  {
    std::lock_guard lock(childMu_);
    live_.reset();
  }
  command->closeStdin();
  command->kill();
  command.reset();
}

void workerProcess::resetLocked() {
  if (settings_.idleTimeout > std::chrono::nanoseconds::zero()) {
    ++idleGeneration;
    if (idleTimer) {
      settings_.timers->cancel(*idleTimer);
      idleTimer.reset();
    }
  }
  resetProcessLocked();
}

void workerProcess::armIdleTimerLocked() {
  ++idleGeneration;
  if (idleTimer) settings_.timers->cancel(*idleTimer);
  const uint64_t generation = idleGeneration;
  idleTimer = settings_.timers->schedule(settings_.idleTimeout,
                                         [this, generation] { idleTimerFired(generation); });
}

void workerProcess::idleTimerFired(uint64_t generation) {
  std::lock_guard lock(mu);
  // A later success re-armed the timer, or a reset or close came first.
  if (idleGeneration != generation) return;
  idleTimer.reset();
  ++idleGeneration;
  resetProcessLocked();
}

result<void> workerProcess::request(std::string_view line, const payloadReader& read) {
  return begin(line).finish(read);
}

workerProcess::exchange workerProcess::begin(std::string_view line) { return exchange(*this, line); }

workerProcess::exchange::exchange(workerProcess& owner, std::string_view line)
    : owner_(&owner), lock_(owner.mu), line_(line) {
  send();
}

workerProcess::exchange::exchange(exchange&& other) noexcept
    : owner_(other.owner_),
      lock_(std::move(other.lock_)),
      line_(std::move(other.line_)),
      attempt_(other.attempt_),
      started_(std::move(other.started_)),
      written_(std::move(other.written_)),
      limit_(other.limit_),
      deadline_(std::move(other.deadline_)),
      finished_(other.finished_) {
  other.finished_ = true;
}

workerProcess::exchange::~exchange() {
  if (finished_) return;
  // The reply of a line already sent is read, so the next request does not take it for its own.
  (void)finish([](std::string_view) -> result<void> { return {}; });
}

void workerProcess::exchange::send() {
  started_ = owner_->startLocked();
  if (!started_) return;
  limit_ = owner_->answered_ ? owner_->settings_.deadlines.reply : owner_->settings_.deadlines.firstReply;
  deadline_ = context::background().withTimeout(limit_);
  written_ = owner_->command->writeAll(line_, *deadline_);
}

result<void> workerProcess::exchange::finish(const payloadReader& read) {
  if (finished_) return fail(owner_->settings_.name + " exchange already finished");
  finished_ = true;
  result<void> out = receive(read);
  lock_.unlock();
  return out;
}

result<void> workerProcess::exchange::receive(const payloadReader& read) {
  workerProcess& w = *owner_;
  for (;;) {
    if (!started_) return started_;
    result<std::string> reply = std::string();
    if (!written_) {
      reply = fail(written_.error());
    } else {
      reply = w.command->readLine(*deadline_);
    }
    if (!reply) {
      if (reply.error().is(errorKind::deadlineExceeded)) {
        logf("{} did not answer within {} ms", w.settings_.name, limit_.count());
      }
      const bool closed = w.closedSinceStartLocked();
      w.resetLocked();
      if (closed || ++attempt_ >= 2) break;
      send();
      continue;
    }
    w.answered_ = true;
    // readLine has removed the line feed and one carriage return before it.
    const std::string_view text = *reply;
    if (text.starts_with("ERROR\t")) return fail(std::string(text.substr(6)));
    if (!text.starts_with("OK\t")) return fail("invalid response from " + w.settings_.name);
    if (auto decoded = read(text.substr(3)); !decoded) return decoded;
    if (w.settings_.idleTimeout > std::chrono::nanoseconds::zero()) w.armIdleTimerLocked();
    return {};
  }
  return fail(w.settings_.name + " is unavailable");
}

}  // namespace qiro
