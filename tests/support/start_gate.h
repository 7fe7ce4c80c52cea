#pragma once

#include <condition_variable>
#include <mutex>

namespace qiro {

// Lets a fixed number of threads start together, once: each arrives and waits until all have.
class startGate {
 public:
  explicit startGate(int parties) : waiting_(parties) {}
  startGate(const startGate&) = delete;
  startGate& operator=(const startGate&) = delete;

  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (--waiting_ <= 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable open_;
  int waiting_;
};

}  // namespace qiro
