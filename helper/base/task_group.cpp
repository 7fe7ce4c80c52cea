/*
 * Keeps one list entry per task and hands the threads in that list to whoever joins them. mu_
 * guards the list and the finished flags; joins happen after it is released, because the last step
 * of a task is to take it.
 */
#include "helper/base/task_group.h"

#include <system_error>
#include <vector>

namespace qiro {

taskGroup::taskGroup() : ctx_(context::background().withCancel()) {}

taskGroup::~taskGroup() { stop(); }

void taskGroup::joinFinishedLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

result<void> taskGroup::start(std::function<void(const context&)> task) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return fail("stopped");
    joinFinishedLocked(ended);
    auto self = tasks_.emplace(tasks_.end());
    try {
      // The new thread cannot set finished before this assignment is complete: it needs mu_, which
      // start() still holds.
      self->thread = std::thread([this, self, task = std::move(task)] {
        task(ctx_);
        std::lock_guard done(mu_);
        self->finished = true;
      });
    } catch (const std::system_error& e) {
      tasks_.erase(self);
      return fail(std::string("could not start a task: ") + e.what());
    }
  }
  // Finished threads are joined outside the lock: they may still be taking it on their way out.
  for (std::thread& t : ended) t.join();
  return {};
}

void taskGroup::stop() {
  std::list<running> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Splicing keeps list iterators valid, so a task that is still running marks its own entry
    // even after the move.
    all.splice(all.end(), tasks_);
  }
  ctx_.cancel();
  for (running& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

}  // namespace qiro
