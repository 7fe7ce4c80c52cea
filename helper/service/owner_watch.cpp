#include "helper/service/owner_watch.h"

#include <algorithm>

#include <gio/gio.h>

namespace qiro {

namespace {
constexpr const char* busDaemon = "org.freedesktop.DBus";
constexpr const char* busDaemonPath = "/org/freedesktop/DBus";
constexpr size_t queueCapacity = 16;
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

result<std::unique_ptr<ownerWatch>> ownerWatch::start(bus::connection& connection, hook onVanished) {
  if (!connection.addMatch(nameOwnerChangedRule)) return fail("cannot watch conversion session owners");
  std::unique_ptr<ownerWatch> watch(new ownerWatch());
  watch->subscription_ = connection.subscribe(busDaemon, busDaemon, "NameOwnerChanged", queueCapacity);
  watch->task_ = std::thread([subscription = watch->subscription_.get(), onVanished = std::move(onVanished)] {
    while (auto signal = subscription->take()) {
      if (auto name = vanishedUniqueName(*signal)) onVanished(*name);
    }
  });
  return watch;
}

void ownerWatch::stop() {
  if (subscription_) subscription_->close();
  if (task_.joinable()) task_.join();
}

ownerWatch::~ownerWatch() { stop(); }

}  // namespace qiro
