#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "helper/base/error.h"
#include "helper/bus/bus.h"

namespace qiro {

// The unique name that a NameOwnerChanged signal reports as gone: the body must be exactly three
// values, the first a non-empty text beginning with ":" and the third an empty text.
std::optional<std::string> vanishedUniqueName(const bus::signalMessage& signal);

// Watches the bus daemon's NameOwnerChanged signals on a task of its own and reports every unique
// name that leaves the bus.
class ownerWatch {
 public:
  using hook = std::function<void(const std::string& uniqueName)>;

  // Adds the match rule itself (a refusal is fatal for the caller: "cannot watch conversion
  // session owners") and subscribes without a second rule, with room for 16 queued signals.
  static result<std::unique_ptr<ownerWatch>> start(bus::connection& connection, hook onVanished);

  ~ownerWatch();
  // Stops signal delivery and waits for the task to end. Idempotent.
  void stop();

 private:
  ownerWatch() = default;
  std::unique_ptr<bus::signalSubscription> subscription_;
  std::thread task_;
};

}  // namespace qiro
