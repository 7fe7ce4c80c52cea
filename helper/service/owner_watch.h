#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "helper/base/error.h"
#include "helper/bus/bus.h"

namespace qiro {

// The unique name that a NameOwnerChanged signal reports as gone: the body must be exactly three
// values, the first a non-empty text beginning with ":" and the third an empty text.
std::optional<std::string> vanishedUniqueName(const bus::signalMessage& signal);

// Whether some connection owns name on the bus (org.freedesktop.DBus.NameHasOwner), waiting at
// most limit for the bus daemon's answer.
result<bool> busNameHasOwner(bus::connection& connection, const std::string& name, std::chrono::milliseconds limit);

// The unique names that left the bus lately, newest last: the last `capacity` of them, none older
// than `lifetime`. The bus daemon never hands out a unique name twice, so a name found here is
// gone for good; one not found may still be gone (its departure not seen yet, or forgotten).
class departedNames {
 public:
  using clock = std::chrono::steady_clock;
  explicit departedNames(size_t capacity = 4096, clock::duration lifetime = std::chrono::minutes(1),
                         std::function<clock::time_point()> now = clock::now);

  void add(const std::string& name);
  bool contains(const std::string& name);

 private:
  void forgetOldLocked(clock::time_point now);

  const size_t capacity_;
  const clock::duration lifetime_;
  const std::function<clock::time_point()> now_;
  std::mutex mu;
  std::deque<std::pair<std::string, clock::time_point>> order_;
  std::unordered_set<std::string> names_;
};

// What the owner watch reports to, and asks of, the service.
struct ownerWatchHooks {
  // A unique name left the bus.
  std::function<void(const std::string& uniqueName)> vanished;
  // Every unique name that holds something of the service's now (a conversion session, a vault
  // session, an unlock request, a claimed Android request): after signals were lost, each of
  // these that is no longer on the bus is reported as vanished.
  std::function<std::vector<std::string>()> ownedNames;
};

// Watches the bus daemon's NameOwnerChanged signals on a task of its own and reports every unique
// name that leaves the bus. Signals beyond the queue's room are dropped by the bus layer (its
// dispatch never waits for the task); when that happened the task logs how many and asks the bus
// about every owned name instead, so that no departure of an owner is lost.
class ownerWatch {
 public:
  // Adds the match rule itself (a refusal is fatal for the caller: "cannot watch conversion
  // session owners") and subscribes without a second rule, with room for queueCapacity signals.
  static result<std::unique_ptr<ownerWatch>> start(bus::connection& connection, ownerWatchHooks hooks);

  static constexpr size_t queueCapacity = 256;
  // How long the task waits for the bus daemon when checking one name, and before it tries again
  // when a check could not be made.
  static constexpr std::chrono::milliseconds checkLimit{5000};
  static constexpr std::chrono::milliseconds retryInterval{1000};

  ~ownerWatch();
  // Stops signal delivery and waits for the task to end. Idempotent.
  void stop();

 private:
  explicit ownerWatch(bus::connection& connection, ownerWatchHooks hooks)
      : connection_(connection), hooks_(std::move(hooks)) {}
  void run();
  // Reports every owned name that is no longer on the bus; false when some could not be checked.
  bool recheckOwners();

  bus::connection& connection_;
  const ownerWatchHooks hooks_;
  std::unique_ptr<bus::signalSubscription> subscription_;
  std::atomic<bool> stopping_{false};
  std::thread task_;
};

}  // namespace qiro
