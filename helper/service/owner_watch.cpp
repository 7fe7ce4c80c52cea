#include "helper/service/owner_watch.h"

#include <algorithm>

#include <gio/gio.h>

#include "helper/base/log.h"

namespace qiro {

namespace {
constexpr const char* busDaemon = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
// Only the bus daemon itself reports owner changes; broadcasts of the same member from any other
// client are not delivered.
constexpr const char* nameOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'";
}  // namespace

std::optional<std::string> vanishedUniqueName(const bus::signalMessage& signal) {
  if (signal.texts.size() != 3) return std::nullopt;
  const auto& name = signal.texts[0];
  const auto& newOwner = signal.texts[2];
  if (!name || name->empty() || name->front() != ':') return std::nullopt;
  if (!newOwner || !newOwner->empty()) return std::nullopt;
  return *name;
}

result<bool> busNameHasOwner(bus::connection& connection, const std::string& name, std::chrono::milliseconds limit) {
  auto reply = connection.call(busDaemon, busDaemonPath, busDaemon, "NameHasOwner",
                               bus::value(g_variant_new("(s)", name.c_str())), "(b)", limit);
  if (!reply) return fail(reply.error());
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

departedNames::departedNames(size_t capacity, clock::duration lifetime, std::function<clock::time_point()> now)
    : capacity_(std::max<size_t>(capacity, 1)), lifetime_(lifetime), now_(std::move(now)) {}

void departedNames::forgetOldLocked(clock::time_point now) {
  while (!order_.empty() && (order_.size() > capacity_ || now - order_.front().second >= lifetime_)) {
    names_.erase(order_.front().first);
    order_.pop_front();
  }
}

void departedNames::add(const std::string& name) {
  const clock::time_point now = now_();
  std::lock_guard lock(mu);
  if (names_.insert(name).second) order_.emplace_back(name, now);
  forgetOldLocked(now);
}

bool departedNames::contains(const std::string& name) {
  std::lock_guard lock(mu);
  forgetOldLocked(now_());
  return names_.count(name) != 0;
}

result<std::unique_ptr<ownerWatch>> ownerWatch::start(bus::connection& connection, ownerWatchHooks hooks) {
  if (!connection.addMatch(nameOwnerChangedRule)) return fail("cannot watch conversion session owners");
  std::unique_ptr<ownerWatch> watch(new ownerWatch(connection, std::move(hooks)));
  watch->subscription_ = connection.subscribe(busDaemon, busDaemon, "NameOwnerChanged", queueCapacity);
  watch->task_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

void ownerWatch::run() {
  uint64_t seenDropped = 0;
  bool recheckPending = false;
  for (;;) {
    // While a re-check could not be made, it is tried again after a while even if no signal comes.
    auto signal = recheckPending ? subscription_->takeFor(retryInterval) : subscription_->take();
    if (stopping_ || subscription_->closed()) return;
    if (signal) {
      if (auto name = vanishedUniqueName(*signal)) hooks_.vanished(*name);
    }
    // Signals are dropped only while the queue is full, so a drop is always followed by a signal
    // still to take: it is noticed here, after the departures queued before it were handled.
    const uint64_t dropped = subscription_->dropped();
    if (dropped != seenDropped) {
      logf("owner watch missed {} bus signals; checking every owner again", dropped - seenDropped);
      seenDropped = dropped;
      recheckPending = true;
    }
    if (recheckPending) recheckPending = !recheckOwners();
  }
}

bool ownerWatch::recheckOwners() {
  if (!hooks_.ownedNames) return true;
  std::vector<std::string> owners = hooks_.ownedNames();
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  bool complete = true;
  for (const std::string& name : owners) {
    if (stopping_) return true;
    if (name.empty() || name.front() != ':') continue;
    // The names were collected before the question: an owner not on the bus now left before it,
    // and unique names are never given out again.
    auto owned = busNameHasOwner(connection_, name, checkLimit);
    if (!owned) {
      logf("could not check whether {} is still on the bus: {}", name, owned.error().message());
      complete = false;
      continue;
    }
    if (!*owned) hooks_.vanished(name);
  }
  return complete;
}

void ownerWatch::stop() {
  stopping_ = true;
  if (subscription_) subscription_->close();
  if (task_.joinable()) task_.join();
}

ownerWatch::~ownerWatch() { stop(); }

}  // namespace qiro
