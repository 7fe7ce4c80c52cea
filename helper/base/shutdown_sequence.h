#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qiro {

// Clean-up actions registered during start-up and run in the reverse order of registration.
class shutdownSequence {
 public:
  void add(std::string name, std::function<void()> action) {
    steps_.push_back({std::move(name), std::move(action)});
  }

  // Runs every step, last registered first, and forgets them; `observe` sees each name first.
  void run(const std::function<void(const std::string&)>& observe = {}) {
    while (!steps_.empty()) {
      step current = std::move(steps_.back());
      steps_.pop_back();
      if (observe) observe(current.name);
      if (current.action) current.action();
    }
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const step& s : steps_) out.push_back(s.name);
    return out;
  }

 private:
  struct step {
    std::string name;
    std::function<void()> action;
  };
  std::vector<step> steps_;
};

}  // namespace qiro
