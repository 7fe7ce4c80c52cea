#pragma once

// Short background tasks that must not outlive their owner: each runs on a thread of its own
// with a context that stop() cancels; stop() then joins every task. Threads of finished tasks are
// joined when the next task starts, so a long-running owner keeps no ended thread around.

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

class taskGroup {
 public:
  taskGroup();
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // Starts task on a new thread; after stop() nothing starts and the result is "stopped".
  result<void> start(std::function<void(const context&)> task);
  // Cancels every task's context and joins them all; later calls do nothing.
  void stop();

 private:
  struct running {
    std::thread thread;
    bool finished = false;
  };

  void joinFinishedLocked(std::list<std::thread>& out);

  context ctx_;
  std::mutex mu_;
  std::list<running> tasks_;
  bool stopped_ = false;
};

}  // namespace qiro
