#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qiro {

// A source of one-shot timers. Callbacks run on a thread of the queue, never on the thread that
// schedules or cancels, so a callback may take a lock that the scheduler holds while cancelling.
class timerQueue {
 public:
  virtual ~timerQueue() = default;

  // Runs fn once, delay from now, unless the timer is cancelled first. Returns the timer's id.
  virtual uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Drops a pending timer; returns whether it was still pending. A callback that has already
  // begun is not waited for: its owner must check on its own whether it is still wanted.
  virtual bool cancel(uint64_t id) = 0;
};

// A queue served by one background thread, started on the first schedule. Destroying the queue
// drops the pending timers and waits for a callback that is running.
std::unique_ptr<timerQueue> makeThreadTimerQueue();

}  // namespace qiro
