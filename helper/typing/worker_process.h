#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/process.h"
#include "helper/typing/timer_queue.h"

namespace qiro {

// The names the three line workers use in their messages ("<name> stopped: ...",
// "invalid response from <name>", "<name> is unavailable").
inline constexpr std::string_view engineWorkerName = "dictionary engine";
inline constexpr std::string_view swipeWorkerName = "QIRO Swipe worker";
inline constexpr std::string_view predictionWorkerName = "typed prediction worker";

// How long the prediction worker may stay unused after its last successful reply.
inline constexpr std::chrono::seconds predictionIdleTimeout{60};

// Replaces every tab, carriage return and line feed by one blank, so that a free-text field
// cannot break the request line it is sent in.
std::string flattenWorkerField(std::string_view text);

// What a supervisor needs to know about its worker.
struct workerSettings {
  std::string name;  // engineWorkerName, swipeWorkerName or predictionWorkerName
  // Builds the command line at every start; an error refuses the start ("... is not installed").
  std::function<result<processSpec>()> command;
  // Zero: the child lives until it fails or is closed. Otherwise it is closed this long after
  // the last successful reply.
  std::chrono::nanoseconds idleTimeout = std::chrono::nanoseconds::zero();
  // Source of the idle timer; a thread-backed queue when unset.
  std::unique_ptr<timerQueue> timers = {};
};

// The supervisor of one long-lived child that answers one request line with one reply line
// "OK\t<payload>" or "ERROR\t<text>". The child is started by the first request that needs it,
// replaced when a write or read fails, and kept after an error or malformed reply.
//
// Every operation holds mu for its whole run, so one request at a time reaches the child.
class workerProcess {
 public:
  // Receives the payload of an "OK" reply; its error (the operation's decode error) becomes the
  // request's error and the child is kept.
  using payloadReader = std::function<result<void>(std::string_view payload)>;

  explicit workerProcess(workerSettings settings);
  workerProcess(const workerProcess&) = delete;
  workerProcess& operator=(const workerProcess&) = delete;
  // Closes the child and waits for the exit watchers and a running idle timer callback.
  ~workerProcess();

  // Sends line (ending in one line feed) and hands the payload of the "OK" reply to read.
  // A failed write or read resets the child and tries once more; after two failures the error
  // is "<name> is unavailable". A refused or failed start is returned at once.
  result<void> request(std::string_view line, const payloadReader& read);

  // Closes and kills the child, if any. Used at shutdown and when the worker's content changes.
  void close();

  const std::string& name() const { return settings_.name; }

 private:
  struct exitWatcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  result<void> startLocked();
  void resetLocked();
  void resetProcessLocked();
  void armIdleTimerLocked();
  void idleTimerFired(uint64_t generation);
  void joinFinishedWatchersLocked();

  workerSettings settings_;

  std::mutex mu;
  // The running child with its standard input and buffered standard output, or null.
  std::shared_ptr<childProcess> command;
  std::optional<uint64_t> idleTimer;  // the pending idle timer's id
  uint64_t idleGeneration = 0;
  std::vector<exitWatcher> watchers_;
};

}  // namespace qiro
