#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "helper/base/error.h"

namespace qiro {

// A deadline and cancellation signal passed down a call chain, in the manner of Go's
// context.Context. A context is a cheap copyable handle to shared state: copies observe the same
// cancellation. Children made with withCancel/withTimeout/withDeadline end when their parent ends;
// a child's deadline is the earlier of its own and its parent's.
//
// Deadlines are watched by one shared timer thread, so callbacks registered with onDone run when a
// deadline passes even if nobody is waiting; done() and err() also check the clock themselves.
class context {
  struct state;

 public:
  using clock = std::chrono::steady_clock;

  // Never done, no deadline. Cancelling it does nothing.
  static context background();

  context withCancel() const;
  context withDeadline(clock::time_point deadline) const;
  context withTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and its children with "context canceled". Later calls do nothing, and a
  // context that already ended keeps its first error.
  void cancel() const;

  bool done() const;
  // "context deadline exceeded" (deadlineExceeded) or "context canceled" (cancelled) once done.
  std::optional<error> err() const;
  std::optional<clock::time_point> deadline() const;

  // Blocks until the context is done or the timeout passes; returns done().
  bool waitFor(clock::duration timeout) const;
  // Blocks until the context is done (forever for background()).
  void wait() const;

  // A callback registered with onDone. Destroying it unregisters the callback; when the callback
  // is running on another thread at that moment, the destructor waits for it to return, so the
  // callback may safely use objects that outlive the registration.
  class registration {
   public:
    registration() = default;
    registration(registration&& other) noexcept;
    registration& operator=(registration&& other) noexcept;
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;
    ~registration();

    // Unregisters now (same as destruction).
    void reset();

   private:
    friend class context;
    registration(std::weak_ptr<state> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    std::weak_ptr<state> owner_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context ends: on the thread that cancels, on the timer thread when a
  // deadline passes, or at once on the calling thread when the context has already ended.
  // Callbacks must be short and must not block on this context.
  [[nodiscard]] registration onDone(std::function<void()> fn) const;

 private:
  explicit context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;  // null for background()
};

}  // namespace qiro
