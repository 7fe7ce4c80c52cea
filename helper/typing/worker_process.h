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

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/process.h"
#include "helper/typing/timer_queue.h"

namespace qiro {

// The names the three line workers use in their messages ("<name> stopped: ...",
// "invalid response from <name>", "<name> is unavailable").
inline constexpr std::string_view engineWorkerName = "dictionary engine";
inline constexpr std::string_view swipeWorkerName = "QIRO Swipe worker";
inline constexpr std::string_view predictionWorkerName = "typed prediction worker";

// How long a worker may take to answer one request line: from the write of the request to the
// end of its reply line. When the time passes the child is killed (its whole process group) and
// the attempt has failed as if the child had died: one more attempt with a new child, then
// "<name> is unavailable". A child that has not answered yet is still loading what it works
// from when the first request arrives, so its first reply gets the longer firstReply.
struct workerDeadlines {
  std::chrono::milliseconds reply;
  std::chrono::milliseconds firstReply;
};

// The engine answers from its loaded word indexes within milliseconds; 5 s is far beyond any
// healthy answer and short enough that a frozen engine holds a keystroke only briefly. Its
// first reply waits for every installed dictionary to be opened.
inline constexpr workerDeadlines engineDeadlines{std::chrono::seconds(5), std::chrono::seconds(15)};
// The swipe decoder runs its encoder, decoder and language model once per gesture, well under
// a second; its first reply waits for those models to load.
inline constexpr workerDeadlines swipeDeadlines{std::chrono::seconds(5), std::chrono::seconds(20)};
// The typed predictor evaluates its model once per request; its first reply waits for the
// model file, the largest of the three, to load.
inline constexpr workerDeadlines predictionDeadlines{std::chrono::seconds(5), std::chrono::seconds(20)};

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
  // engineDeadlines, swipeDeadlines or predictionDeadlines; tests pass shorter ones.
  workerDeadlines deadlines = engineDeadlines;
  // Zero: the child lives until it fails or is closed. Otherwise it is closed this long after
  // the last successful reply.
  std::chrono::nanoseconds idleTimeout = std::chrono::nanoseconds::zero();
  // Source of the idle timer; a thread-backed queue when unset.
  std::unique_ptr<timerQueue> timers = {};
};

// The supervisor of one long-lived child that answers one request line with one reply line
// "OK\t<payload>" or "ERROR\t<text>". The child is started by the first request that needs it,
// replaced when a write or read fails or its reply deadline passes, and kept after an error or
// malformed reply.
//
// Every request holds mu for its whole run, so one request at a time reaches the child. close()
// and stop() kill the child before they take mu, so they never wait for a child that does not
// answer.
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

  // A request split in two: begin() sends the line, finish() reads the reply with the rules of
  // request(), so the caller can do other work while the child computes. The exchange holds the
  // supervisor (one request at a time) from begin() until finish(); one dropped without finish()
  // still reads and drops its reply, so no later request reads it.
  class exchange {
   public:
    exchange(exchange&& other) noexcept;
    exchange& operator=(exchange&&) = delete;
    ~exchange();

    // Once: the reply's payload goes to read, as in request(); a second call fails. Frees the
    // supervisor for the next request.
    result<void> finish(const payloadReader& read);

   private:
    friend class workerProcess;
    explicit exchange(workerProcess& owner, std::string_view line);
    // Starts the child if needed and writes the line; what went wrong is kept for finish().
    void send();
    // The rest of request() after the write, under the supervisor's lock.
    result<void> receive(const payloadReader& read);

    workerProcess* owner_;
    std::unique_lock<std::mutex> lock_;
    std::string line_;
    int attempt_ = 0;
    result<void> started_;
    result<void> written_;
    std::chrono::milliseconds limit_{};
    std::optional<context> deadline_;
    bool finished_ = false;
  };
  exchange begin(std::string_view line);

  // Kills the child, if any, and forgets it. An exchange in progress ends at once and its
  // request fails with "<name> is unavailable" (the child was closed on purpose: no second
  // attempt); later requests start a new child. Used when the worker's content changes.
  void close();
  // close() for good: later requests fail with "<name> is unavailable" and start nothing. Used
  // at shutdown, so that no request still queued starts a child nobody would stop.
  void stop();

  const std::string& name() const { return settings_.name; }

 private:
  struct exitWatcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  result<void> startLocked();
  // Whether close() or stop() ran since the current child started.
  bool closedSinceStartLocked();
  void resetLocked();
  void resetProcessLocked();
  void armIdleTimerLocked();
  void idleTimerFired(uint64_t generation);
  void joinFinishedWatchersLocked();

  workerSettings settings_;

  std::mutex mu;
  // The running child with its standard input and buffered standard output, or null.
  std::shared_ptr<childProcess> command;
  uint64_t commandCloses_ = 0;  // closes_ when command started
  bool answered_ = false;       // command has answered a request

  // What close() reaches without mu. Taken alone or inside mu, never the other way round.
  std::mutex childMu_;
  std::shared_ptr<childProcess> live_;  // the same child as command
  uint64_t closes_ = 0;                 // calls of close() and stop() so far
  bool stopped_ = false;

  std::optional<uint64_t> idleTimer;  // the pending idle timer's id
  uint64_t idleGeneration = 0;
  std::vector<exitWatcher> watchers_;
};

}  // namespace qiro
