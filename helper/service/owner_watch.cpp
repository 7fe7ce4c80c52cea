/*
 * Turns the bus daemon's NameOwnerChanged signals into hook calls, one for each unique name that
 * has gone. start adds the match rule, subscribes and launches a thread that takes signals until
 * the subscription ends; stop closes the subscription and joins the thread.
 */
#include "helper/service/owner_watch.h"

namespace qiro {

namespace {
constexpr const char* busDaemon = "org.freedesktop.DBus";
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

result<std::unique_ptr<ownerWatch>> ownerWatch::start(bus::connection& connection, hook onVanished) {
  if (!connection.addMatch(nameOwnerChangedRule)) return fail("cannot watch conversion session owners");
  std::unique_ptr<ownerWatch> watch(new ownerWatch());
  watch->subscription_ = connection.subscribe(busDaemon, busDaemon, "NameOwnerChanged", queueCapacity);
  // The thread uses a raw pointer to the subscription, so subscription_ must stay in place until
  // the join. The hook runs on this thread and must not call stop, which would join itself.
  watch->task_ = std::thread([subscription = watch->subscription_.get(), onVanished = std::move(onVanished)] {
    while (auto signal = subscription->take()) {
      if (auto name = vanishedUniqueName(*signal)) onVanished(*name);
    }
  });
  return watch;
}

void ownerWatch::stop() {
  // Close comes first: it ends the take loop, without which join would keep waiting.
  if (subscription_) subscription_->close();
  if (task_.joinable()) task_.join();
}

ownerWatch::~ownerWatch() { stop(); }

}  // namespace qiro
