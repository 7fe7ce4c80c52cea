#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "helper/base/error.h"
#include "helper/bus/call_dispatcher.h"
#include "helper/bus/dbus_type.h"
#include "helper/bus/interface_description.h"
#include "helper/bus/signal_subscription.h"
#include "helper/bus/value.h"

namespace qiro::bus {

// Method calls run on a pool of reused threads (callDispatcher): each sender has a queue of
// its own, at most callsPerSender of its calls run at once, and the senders with calls waiting
// take turns for threads. The thread limit is generous on purpose: a call may hold its thread
// for long (a device authentication waits up to 135 s, and further ones queue on the
// authentication lock while holding theirs), so a tight limit would let a pile of such calls
// starve Ping and the keyboard's quick calls. 256 leaves room for those even with 200 long calls
// pending; the idle threads cost nothing but their stacks. The bound per sender keeps one client
// that floods the service (calls sent faster than they are served, replies never read) to a few
// threads: its further calls wait in its own queue, never in front of another client's, and a
// queue whose sender left the bus is dropped. 16 leaves the keyboard room for a few long calls
// (an authentication, a voice poll) while its keystrokes go on.
inline constexpr std::size_t callThreadLimit = 256;
inline constexpr std::size_t callsPerSender = 16;
inline constexpr std::size_t callIdleThreads = 4;

namespace detail {
struct exportedObject;
struct dispatchState;
}  // namespace detail

// A private connection to a message bus.
//
// Method calls of the exported object and the Introspect handler are dispatched on the
// GMainContext that was thread-default when the connection was made (the global default one
// when none was pushed); something must run that context, e.g. runUntilSignal(). Every method
// call then runs on a thread of the connection's call pool (see callThreadLimit). Signal
// subscriptions do not need the context: they are fed from GDBus' own worker thread.
class connection {
 public:
  // A connection to the session bus.
  static result<std::unique_ptr<connection>> connectSession();
  // A connection to the message bus at `address`.
  static result<std::unique_ptr<connection>> connectAddress(const std::string& address);

  // Closes the connection if still open, then waits for running method calls to finish
  // (without a limit: they use objects the owner is about to destroy).
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  std::string uniqueName() const;

  // Exports `iface` and org.freedesktop.DBus.Introspectable (answering introspectionXml) at
  // `path`. One object per connection. Must be called while no other thread runs the
  // connection's main context. A failing method is answered with
  // org.freedesktop.DBus.Error.Failed and the error message as the only body value; calls of
  // unknown methods or with arguments of the wrong type get GDBus' standard errors, calls of
  // any other interface on `path` (org.freedesktop.DBus.Properties included) get
  // UnknownInterface, and calls to other paths UnknownObject (Introspect of the nodes above
  // `path` and org.freedesktop.DBus.Peer excepted).
  result<void> exportObject(const std::string& path, interfaceDescription iface);

  // org.freedesktop.DBus.RequestName; gives the reply code (1 primary owner, 2 in queue,
  // 3 exists, 4 already owner).
  result<uint32_t> requestName(const std::string& name, uint32_t flags);

  // Broadcasts a signal of the exported interface from the exported path.
  template <class... A>
  result<void> emit(const std::string& signal, const A&... values) {
    auto body = tuple(values...);
    if (!body) return fail(body.error());
    return emitBody(nullptr, signal, *body);
  }
  // Sends a signal of the exported interface to one destination (the destination header is set,
  // so only that connection receives it).
  template <class... A>
  result<void> emitTo(const std::string& destination, const std::string& signal, const A&... values) {
    auto body = tuple(values...);
    if (!body) return fail(body.error());
    return emitBody(&destination, signal, *body);
  }

  // Calls a method of another connection and waits at most `timeout` for the reply (a negative
  // timeout waits without limit). `arguments` is a tuple or empty; `replyType` the expected
  // reply tuple type ("(u)"), or "" to accept any. A remote error gives its message; a timeout
  // gives "Timeout was reached" of kind deadlineExceeded.
  result<value> call(const std::string& destination, const std::string& path, const std::string& iface,
                     const std::string& method, value arguments, const std::string& replyType,
                     std::chrono::milliseconds timeout);

  // org.freedesktop.DBus.AddMatch, so that a refused rule is an error.
  result<void> addMatch(const std::string& rule);

  // Signals from `sender` with `iface` and `member` (an empty field matches anything) into a
  // queue of `capacity`. Adds no match rule: add one with addMatch() unless the signals are
  // addressed to this connection.
  std::unique_ptr<signalSubscription> subscribe(const std::string& sender, const std::string& iface,
                                                const std::string& member, size_t capacity);

  // Runs the main context until SIGINT or SIGTERM arrives; returns the signal number. The first
  // call installs handlers for both signals that stay until the process exits, so a signal
  // that arrives after this returns (during shutdown) does not end the process.
  int runUntilSignal();

  // Waits at most `limit` until no method call is running; false when some still run.
  bool waitForCalls(std::chrono::milliseconds limit);

  // Runs `action` on the main context once no method call has run or waited for `delay` (after
  // every busy spell, not while idle). It must be quick.
  void onIdle(std::chrono::milliseconds delay, std::function<void()> action);

  // Flushes and closes the connection (the bus then releases our names). Idempotent. Open
  // subscriptions are closed too, and method calls still waiting for a thread are dropped (no
  // reply could be sent); running ones finish.
  void close();

 private:
  connection(GDBusConnection* bus, GMainContext* context);
  result<void> emitBody(const std::string* destination, const std::string& signal, const value& body);

  GDBusConnection* bus_;
  GMainContext* context_;
  std::shared_ptr<detail::dispatchState> dispatch_;
  std::unique_ptr<callDispatcher> dispatcher_;

  mutable std::mutex mu_;
  bool closed_ = false;
  bool exported_ = false;
  std::string path_;
  std::string ifaceName_;
  std::vector<signalInfo> signals_;
  std::vector<guint> registrations_;
  guint filter_ = 0;
  guint departures_ = 0;  // NameOwnerChanged subscription
  std::vector<std::weak_ptr<signalQueue>> queues_;
};

}  // namespace qiro::bus
