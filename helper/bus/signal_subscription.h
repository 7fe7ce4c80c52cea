#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace qiro::bus {

// A received signal: its sender and, per top-level body value, the text of a string, object
// path or signature value (nullopt for values of any other type).
struct signalMessage {
  std::string sender;
  std::vector<std::optional<std::string>> texts;
};

// The queue behind a subscription, shared with the connection's message filter.
struct signalQueue {
  std::string sender;  // "" matches any
  std::string iface;
  std::string member;
  std::size_t capacity = 0;

  std::mutex mu;
  std::condition_variable ready;
  std::deque<signalMessage> queue;
  bool closed = false;
  uint64_t dropped = 0;

  bool matches(GDBusMessage* message) const;
  // Adds a signal unless the queue is full or closed; never blocks on a consumer.
  void offer(GDBusMessage* message);
  void close();
};

// Signals of one sender, interface and member, received into a bounded queue. When the queue
// is full new signals are dropped (and counted) so that message dispatch never waits.
class signalSubscription {
 public:
  signalSubscription(GDBusConnection* connection, std::shared_ptr<signalQueue> queue);
  ~signalSubscription();
  signalSubscription(const signalSubscription&) = delete;
  signalSubscription& operator=(const signalSubscription&) = delete;

  // The next signal; blocks until one arrives. nullopt once the subscription is closed
  // (signals still queued then are discarded).
  std::optional<signalMessage> take();
  // As take(), but gives up after `limit` (nullopt).
  std::optional<signalMessage> takeFor(std::chrono::milliseconds limit);

  // Stops receiving and wakes every take(). Idempotent, callable from any thread.
  void close();
  // How many signals were dropped because the queue was full.
  uint64_t dropped() const;
  // Whether the subscription was closed (by close() or the connection's close).
  bool closed() const;

 private:
  GDBusConnection* connection_;
  std::shared_ptr<signalQueue> queue_;
  std::mutex closeMu_;
  guint filter_ = 0;
};

}  // namespace qiro::bus
