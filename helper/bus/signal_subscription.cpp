#include "helper/bus/signal_subscription.h"

#include <cstring>

#include "helper/bus/hand_over.h"

namespace qiro::bus {

namespace {

bool fieldMatches(const std::string& wanted, const char* actual) {
  // An empty wanted matches anything, while a set one does not match a message that lacks the
  // field.
  return wanted.empty() || (actual && wanted == actual);
}

signalMessage readSignal(GDBusMessage* message) {
  signalMessage out;
  if (const char* sender = g_dbus_message_get_sender(message)) out.sender = sender;
  GVariant* body = g_dbus_message_get_body(message);
  if (!body) return out;
  gsize n = g_variant_n_children(body);
  out.texts.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(body, i);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(child, G_VARIANT_TYPE_SIGNATURE)) {
      gsize length = 0;
      const gchar* text = g_variant_get_string(child, &length);
      out.texts.emplace_back(std::string(text, length));
    } else {
      // Other types keep their place as an empty entry, so texts[i] stays argument i: a body of
      // type (sus) gives text, nothing, text.
      out.texts.emplace_back(std::nullopt);
    }
    g_variant_unref(child);
  }
  return out;
}

}  // namespace

bool signalQueue::matches(GDBusMessage* message) const {
  return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
         fieldMatches(sender, g_dbus_message_get_sender(message)) &&
         fieldMatches(iface, g_dbus_message_get_interface(message)) &&
         fieldMatches(member, g_dbus_message_get_member(message));
}

void signalQueue::offer(GDBusMessage* message) {
  if (!matches(message)) return;
  // The body is unpacked before the lock is taken, so readers do not wait for it.
  signalMessage signal = readSignal(message);
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // A full queue keeps its older signals and counts the new one as dropped: with a capacity of
    // 2, a third unread signal raises dropped to 1.
    if (queue.size() >= capacity) {
      ++dropped;
      return;
    }
    queue.push_back(std::move(signal));
  }
  ready.notify_one();
}

void signalQueue::close() {
  {
    std::lock_guard lock(mu);
    closed = true;
    queue.clear();
  }
  ready.notify_all();
}

namespace {

// Runs on GDBus' worker thread for every message; only looks, never consumes.
GDBusMessage* filterSignals(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  takeOver(data);
  if (incoming) (*static_cast<std::shared_ptr<signalQueue>*>(data))->offer(message);
  handOver(data);
  // Returning the message lets GDBus go on delivering it; a null pointer would swallow it.
  return message;
}

void freeQueueRef(gpointer data) {
  takeOver(data);
  delete static_cast<std::shared_ptr<signalQueue>*>(data);
}

}  // namespace

signalSubscription::signalSubscription(GDBusConnection* connection, std::shared_ptr<signalQueue> queue)
    : connection_(static_cast<GDBusConnection*>(g_object_ref(connection))), queue_(std::move(queue)) {
  auto* ref = new std::shared_ptr<signalQueue>(queue_);
  // This must precede adding the filter, since the worker thread may call it at once.
  handOver(ref);
  filter_ = g_dbus_connection_add_filter(connection_, filterSignals, ref, freeQueueRef);
}

signalSubscription::~signalSubscription() {
  close();
  g_object_unref(connection_);
}

void signalSubscription::close() {
  {
    std::lock_guard lock(closeMu_);
    // Zero marks the filter as removed, so the destructor can call close again after an explicit
    // close.
    if (filter_ != 0) {
      g_dbus_connection_remove_filter(connection_, filter_);
      filter_ = 0;
    }
  }
  // A filter call already under way can still reach offer after the removal; the closed flag makes
  // it store nothing.
  queue_->close();
}

std::optional<signalMessage> signalSubscription::take() {
  std::unique_lock lock(queue_->mu);
  queue_->ready.wait(lock, [&] { return queue_->closed || !queue_->queue.empty(); });
  // close has emptied the queue, so front() must not be reached in this case.
  if (queue_->closed) return std::nullopt;
  signalMessage signal = std::move(queue_->queue.front());
  queue_->queue.pop_front();
  return signal;
}

std::optional<signalMessage> signalSubscription::takeFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mu);
  // False means the limit passed with the queue still open and empty. The caller gets the same
  // empty result for a timeout as for a close.
  if (!queue_->ready.wait_for(lock, limit, [&] { return queue_->closed || !queue_->queue.empty(); })) {
    return std::nullopt;
  }
  if (queue_->closed) return std::nullopt;
  signalMessage signal = std::move(queue_->queue.front());
  queue_->queue.pop_front();
  return signal;
}

uint64_t signalSubscription::dropped() const {
  std::lock_guard lock(queue_->mu);
  return queue_->dropped;
}

bool signalSubscription::closed() const {
  std::lock_guard lock(queue_->mu);
  return queue_->closed;
}

}  // namespace qiro::bus
