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
  std::vector<exitWatcher> watchers;
  {
    std::lock_guard lock(mu);
    resetLocked();
    watchers = std::move(watchers_);
  }
  // A timer callback that already began waits for mu, finds the generation moved on and
  // returns; destroying the queue waits for it. mu must not be held here.
  settings_.timers.reset();
  // The children were killed above, so every watcher's wait ends.
  for (auto& w : watchers) w.thread.join();
}

void workerProcess::close() {
  std::lock_guard lock(mu);
  resetLocked();
}

void workerProcess::joinFinishedWatchersLocked() {
  std::erase_if(watchers_, [](exitWatcher& w) {
    if (!w.finished->load()) return false;
    w.thread.join();
    return true;
  });
}

result<void> workerProcess::startLocked() {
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
  command = std::move(child);
  return {};
}

void workerProcess::resetProcessLocked() {
  if (!command) return;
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
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto started = startLocked(); !started) return started;
    if (!command->writeAll(line)) {
      resetLocked();
      continue;
    }
    auto reply = command->readLine(context::background());
    if (!reply) {
      resetLocked();
      continue;
    }
    // readLine has removed the line feed and one carriage return before it.
    const std::string_view text = *reply;
    if (text.starts_with("ERROR\t")) return fail(std::string(text.substr(6)));
    if (!text.starts_with("OK\t")) return fail("invalid response from " + settings_.name);
    if (auto decoded = read(text.substr(3)); !decoded) return decoded;
    if (settings_.idleTimeout > std::chrono::nanoseconds::zero()) armIdleTimerLocked();
    return {};
  }
  return fail(settings_.name + " is unavailable");
}

}  // namespace qiro
