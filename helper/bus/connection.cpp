#include "helper/bus/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <glib-unix.h>

#include "helper/bus/hand_over.h"

namespace qiro::bus {

namespace detail {

// What the dispatch callbacks and call threads share; each holds a reference.
struct exportedObject {
  interfaceDescription iface;
  std::unordered_map<std::string, std::size_t> byName;
  std::string xml;
  // Owned by the connection, which outlives every call (its destructor waits for them).
  callDispatcher* dispatcher = nullptr;
};

// What the departure subscription and the idle timer share with the connection. `dispatcher`
// is valid until `closed` is set (under mu), which close() does before the dispatcher goes.
struct dispatchState {
  std::mutex mu;
  bool closed = false;
  callDispatcher* dispatcher = nullptr;
  GMainContext* context = nullptr;  // where the idle timer runs (a reference of its own)
  std::chrono::milliseconds idleDelay{0};
  std::function<void()> idleAction;
  std::chrono::steady_clock::time_point idleSince;
  GSource* idleTimer = nullptr;  // pending, or nullptr

  ~dispatchState() {
    if (idleTimer) g_source_unref(idleTimer);
    if (context) g_main_context_unref(context);
  }
};

// What the message filter needs to tell our object from everything else on the connection.
struct exportedTarget {
  std::string path;
  std::string iface;
};

}  // namespace detail

namespace {

using detail::exportedObject;
using detail::exportedTarget;

constexpr const char* failedError = "org.freedesktop.DBus.Error.Failed";
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr std::chrono::milliseconds busDaemonTimeout{25000};

// Converts a GError and frees it, so gerror must not be used afterwards. An error that matches
// none of the tests keeps the kind none and only carries its message.
error takeError(GError* gerror) {
  errorKind kind = errorKind::none;
  if (g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) kind = errorKind::deadlineExceeded;
  if (g_error_matches(gerror, G_IO_ERROR, G_IO_ERROR_CANCELLED)) kind = errorKind::cancelled;
  if (g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(gerror, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    kind = errorKind::noOwner;
  }
  // GDBus can put the remote error's D-Bus name in front of the message text. The name has to be
  // read before the strip call removes it; after that the message holds only the peer's own words.
  if (g_dbus_error_is_remote_error(gerror)) {
    gchar* name = g_dbus_error_get_remote_error(gerror);
    if (name != nullptr && (std::string_view(name) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                            std::string_view(name) == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      kind = errorKind::noOwner;
    }
    g_free(name);
    g_dbus_error_strip_remote_error(gerror);
  }
  error e(gerror->message ? gerror->message : "unknown error", kind);
  g_error_free(gerror);
  return e;
}

// Answers with Failed and the message as the single body value. D-Bus text must be UTF-8.
void returnFailed(GDBusMethodInvocation* invocation, const std::string& message) {
  // With an explicit length, g_utf8_validate also rejects an embedded NUL, which would otherwise
  // cut the text short when it is passed as a C string.
  if (g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr)) {
    g_dbus_method_invocation_return_dbus_error(invocation, failedError, message.c_str());
    return;
  }
  gchar* valid = g_utf8_make_valid(message.data(), static_cast<gssize>(message.size()));
  g_dbus_method_invocation_return_dbus_error(invocation, failedError, valid);
  g_free(valid);
}

// The body of a call on its thread. Consumes the invocation.
void runCall(std::shared_ptr<exportedObject> object, std::size_t index, GDBusMethodInvocation* invocation) noexcept {
  try {
    const methodInfo& m = object->iface.methods[index];
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    caller who{sender ? sender : ""};
    result<GVariant*> reply = fail("no reply");
    try {
      reply = m.invoke(who, g_dbus_method_invocation_get_parameters(invocation));
    } catch (const std::exception& e) {
      reply = fail(e.what());
    } catch (...) {
      reply = fail("method failed with an unknown exception");
    }
    if (!reply) {
      returnFailed(invocation, reply.error().message());
    } else {
      // Own exactly one reference whether the reply came floating or full.
      GVariant* body = *reply ? g_variant_take_ref(*reply) : nullptr;
      g_dbus_method_invocation_return_value(invocation, body);
      if (body) g_variant_unref(body);
    }
  } catch (...) {
    // Only allocation can fail here; the invocation may already be consumed, so give up on it.
  }
}

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  const auto& object = *static_cast<std::shared_ptr<exportedObject>*>(data);
  auto it = object->byName.find(method);
  if (it == object->byName.end()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No such method \"%s\"", method);
    return;
  }
  // Never blocks: the dispatcher starts the call on a thread or queues it behind the sender's
  // earlier calls. A call released unrun (its sender left the bus) is dropped unanswered: no
  // reply could reach the sender any more.
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  result<void> submitted = fail("cannot start a thread for the call");
  try {
    callDispatcher::task call = [object, index = it->second, invocation](bool run) {
      if (run) {
        runCall(object, index, invocation);
      } else {
        g_object_unref(invocation);
      }
    };
    submitted = object->dispatcher->submit(sender ? sender : "", std::move(call));
  } catch (...) {
  }
  if (!submitted) returnFailed(invocation, "cannot start a thread for the call");
}

void onIntrospect(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  const auto& object = *static_cast<std::shared_ptr<exportedObject>*>(data);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", object->xml.c_str()));
}

// GDBus calls this when a registration ends. Each registration has its own heap-allocated
// shared_ptr, so freeing one leaves the other and the running calls untouched.
void freeObjectRef(gpointer data) { delete static_cast<std::shared_ptr<exportedObject>*>(data); }

using detail::dispatchState;

void freeStateRef(gpointer data) { delete static_cast<std::shared_ptr<dispatchState>*>(data); }

gboolean onIdleTimer(gpointer data);

// The idle timer's hold on the state. It is made on a call thread and read on the main
// context's; the atomic pointer makes that hand-over visible to the thread sanitizer too, which
// does not see GLib's own locking.
struct timerRef {
  std::shared_ptr<dispatchState> keep;
  std::atomic<dispatchState*> state{nullptr};
};

dispatchState* timerState(gpointer data) {
  return static_cast<timerRef*>(data)->state.load(std::memory_order_acquire);
}

void freeTimerRef(gpointer data) {
  timerState(data);
  delete static_cast<timerRef*>(data);
}

// Under state.mu: runs onIdleTimer once `delay` has passed.
void armIdleTimer(const std::shared_ptr<dispatchState>& state, std::chrono::milliseconds delay) {
  GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(delay.count(), 1)));
  auto* ref = new timerRef{state};
  ref->state.store(state.get(), std::memory_order_release);
  g_source_set_callback(source, onIdleTimer, ref, freeTimerRef);
  state->idleTimer = source;
  g_source_attach(source, state->context);
}

// Runs the idle action when the dispatcher has stayed idle for the whole delay; a call that
// came and went meanwhile moves the time on, a call still running ends this round (its end
// starts the next one).
gboolean onIdleTimer(gpointer data) {
  dispatchState* state = timerState(data);
  std::lock_guard lock(state->mu);
  if (state->idleTimer) {
    g_source_unref(state->idleTimer);
    state->idleTimer = nullptr;
  }
  if (state->closed) return G_SOURCE_REMOVE;
  const auto counts = state->dispatcher->snapshot();
  if (counts.running > 0 || counts.waiting > 0) return G_SOURCE_REMOVE;
  const auto idleFor = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             state->idleSince);
  if (idleFor < state->idleDelay) {
    armIdleTimer(static_cast<timerRef*>(data)->keep, state->idleDelay - idleFor);
    return G_SOURCE_REMOVE;
  }
  try {
    state->idleAction();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

// The dispatcher ran out of calls (on a call thread, or the main context after a drop).
void dispatcherIdle(const std::shared_ptr<dispatchState>& state) {
  std::lock_guard lock(state->mu);
  if (state->closed || !state->idleAction) return;
  state->idleSince = std::chrono::steady_clock::now();
  if (!state->idleTimer) armIdleTimer(state, state->idleDelay);
}

// NameOwnerChanged from the bus: a unique name that vanished gets no more replies, so its calls
// still waiting are dropped.
void onNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* name = nullptr;
  const gchar* oldOwner = nullptr;
  const gchar* newOwner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (name[0] != ':' || newOwner[0] != '\0') return;
  const auto& state = *static_cast<std::shared_ptr<dispatchState>*>(data);
  std::lock_guard lock(state->mu);
  if (!state->closed) state->dispatcher->dropSender(name);
}

// Gives each callback its own static table. The property handlers stay null, as the exported
// object offers methods and signals only.
template <GDBusInterfaceMethodCallFunc Call>
const GDBusInterfaceVTable* vtableOf() {
  static const GDBusInterfaceVTable vtable = [] {
    GDBusInterfaceVTable v{};
    v.method_call = Call;
    return v;
  }();
  return &vtable;
}

// Makes `context` the thread-default one while registering, so that dispatch happens there.
class contextScope {
 public:
  // Acquiring fails when another thread owns the context. Callers must check acquired() before
  // they register or run anything, since the context is not pushed in that case.
  explicit contextScope(GMainContext* context) : context_(context), acquired_(g_main_context_acquire(context)) {
    if (acquired_) g_main_context_push_thread_default(context_);
  }
  ~contextScope() {
    if (acquired_) {
      // The reverse order of the constructor: a context has to be popped while this thread still
      // owns it.
      g_main_context_pop_thread_default(context_);
      g_main_context_release(context_);
    }
  }
  bool acquired() const { return acquired_; }

 private:
  GMainContext* context_;
  bool acquired_;
};

// Whether `path` lies above `object` in the object tree ("/", "/org" above "/org/zell").
bool ancestorPath(std::string_view path, std::string_view object) {
  if (path == "/") return object != "/";
  // The test for a slash keeps whole path elements apart: /org is above /org/zell, but not above
  // /organ/zell, where index 4 holds an a. Equal paths fail the size test.
  return object.size() > path.size() && object.starts_with(path) && object[path.size()] == '/';
}

// Answers, on GDBus' worker thread, the method calls that must not reach an object: calls to an
// interface the object does not export (GDBus would answer org.freedesktop.DBus.Properties for
// it on its own) and calls to paths where nothing is exported. What passes: every call to our
// path with our interface or Introspectable (GDBus checks the member and the arguments),
// org.freedesktop.DBus.Peer on any path (it belongs to the connection, not to an object), and
// Introspect of the nodes above our path, so that tools can walk the tree down to it.
GDBusMessage* refuseUnknownTargets(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                   const exportedTarget& target) {
  // For a GDBus filter, returning the message lets it continue, and returning null means the
  // filter has consumed it. Outgoing messages, signals and replies therefore pass through
  // unchanged.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* pathHeader = g_dbus_message_get_path(message);
  const char* ifaceHeader = g_dbus_message_get_interface(message);
  const std::string_view path = pathHeader ? pathHeader : "";
  const std::string_view iface = ifaceHeader ? ifaceHeader : "";
  if (iface == "org.freedesktop.DBus.Peer") return message;

  const char* errorName = nullptr;
  std::string text;
  if (path == target.path) {
    // D-Bus lets a caller leave out the interface, so an empty one passes and GDBus resolves the
    // member.
    if (iface.empty() || iface == target.iface || iface == introspectableInterface) return message;
    errorName = "org.freedesktop.DBus.Error.UnknownInterface";
    text = "No such interface '" + std::string(iface) + "' on object at path " + std::string(path);
  } else {
    if (iface == introspectableInterface && ancestorPath(path, target.path)) return message;
    errorName = "org.freedesktop.DBus.Error.UnknownObject";
    text = "No such object path '" + std::string(path) + "'";
  }
  // A caller that asked for no reply gets none, but its message is dropped all the same.
  if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* reply = g_dbus_message_new_method_error_literal(message, errorName, text.c_str());
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
  }
  // The filter owns the message it was given, so dropping it means releasing that reference.
  g_object_unref(message);
  return nullptr;
}

GDBusMessage* filterUnknownTargets(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  // takeOver comes before the first access to the target and handOver after the last, matching the
  // handOver in exportObject that precedes the registration of the filter.
  takeOver(data);
  GDBusMessage* passed = refuseUnknownTargets(bus, message, incoming, **static_cast<std::shared_ptr<exportedTarget>*>(data));
  handOver(data);
  return passed;
}

void freeTargetRef(gpointer data) {
  takeOver(data);
  delete static_cast<std::shared_ptr<exportedTarget>*>(data);
}

// SIGINT and SIGTERM are turned into bytes on a pipe that the main loop watches. The handlers
// are installed once, when the service first waits for a stop signal, and stay until the
// process exits: a second signal during shutdown only adds a byte that nobody reads, where the
// default disposition would kill the process half-way through its shutdown. (GLib's own signal
// sources put the default disposition back when the last one goes away.)
// Atomic: the handler may run on any thread (lock-free atomics are safe in a signal handler).
std::atomic<int> stopSignalWriteEnd{-1};

extern "C" void onStopSignal(int number) {
  // write may change errno, and the code that the signal interrupted may be just about to read it.
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t n = ::write(stopSignalWriteEnd.load(), &byte, 1);  // full pipe: dropped
  errno = savedErrno;
}

// The read end of the stop-signal pipe, installing the handlers on first use; -1 on failure.
int stopSignalReadEnd() {
  // A static initializer runs once even with several threads, and its result is kept: if the pipe
  // could not be made, later calls return -1 as well.
  static const int readEnd = [] {
    int fds[2];
    // Non-blocking on both ends: the handler must not hang on a full pipe, and onStopSignalByte
    // reads until the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Stored before the handlers are installed, so that a signal arriving right away finds a valid
    // descriptor.
    stopSignalWriteEnd.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // System calls that a stop signal interrupts are restarted where the kernel supports it,
    // instead of failing with EINTR in unrelated code.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return fds[0];
  }();
  return readEnd;
}

struct signalWait {
  GMainLoop* loop;
  int received = 0;
};

gboolean onStopSignalByte(gint fd, GIOCondition, gpointer data) {
  auto* wait = static_cast<signalWait*>(data);
  unsigned char bytes[64];
  ssize_t n;
  while ((n = ::read(fd, bytes, sizeof bytes)) > 0 || (n < 0 && errno == EINTR)) {
    // Only the first signal is kept. If SIGINT and then SIGTERM are waiting, the bytes are 2 and
    // 15 and received becomes 2; the rest is drained and ignored.
    for (ssize_t i = 0; i < n && wait->received == 0; ++i) wait->received = bytes[i];
  }
  if (wait->received != 0) g_main_loop_quit(wait->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

result<std::unique_ptr<connection>> connection::connectSession() {
  GError* gerror = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (!address) return fail(takeError(gerror));
  std::string text(address);
  g_free(address);
  return connectAddress(text);
}

result<std::unique_ptr<connection>> connection::connectAddress(const std::string& address) {
  GError* gerror = nullptr;
  // The message-bus flag makes GDBus send the Hello call while connecting, so the unique name is
  // known once this returns. The call blocks until then.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  if (!bus) return fail(takeError(gerror));
  // With exit-on-close set, GLib would end the process when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The calling thread's default context is remembered here, and exported methods are dispatched
  // in it later. The connection owns both references and releases them in its destructor.
  return std::unique_ptr<connection>(new connection(bus, g_main_context_ref_thread_default()));
}

connection::connection(GDBusConnection* bus, GMainContext* context)
    : bus_(bus),
      context_(context),
      dispatch_(std::make_shared<detail::dispatchState>()) {
  dispatcher_ = std::make_unique<callDispatcher>(
      callDispatcherLimits{.threads = callThreadLimit, .perSender = callsPerSender, .idleThreads = callIdleThreads},
      [state = dispatch_] { dispatcherIdle(state); });
  dispatch_->dispatcher = dispatcher_.get();
  dispatch_->context = g_main_context_ref(context_);
}

connection::~connection() {
  close();
  dispatcher_.reset();  // waits for the running calls, then joins the idle threads
  g_object_unref(bus_);
  g_main_context_unref(context_);
}

std::string connection::uniqueName() const {
  const gchar* name = g_dbus_connection_get_unique_name(bus_);
  return name ? name : "";
}

result<void> connection::exportObject(const std::string& path, interfaceDescription iface) {
  if (!g_variant_is_object_path(path.c_str())) return fail("invalid object path \"" + path + "\"");
  if (auto valid = validateDescription(iface); !valid) return fail(valid.error());

  std::lock_guard lock(mu_);
  if (closed_) return fail("the connection is closed");
  if (exported_) return fail("an object is already exported");

  auto object = std::make_shared<exportedObject>();
  object->xml = introspectionXml(path, iface);
  for (std::size_t i = 0; i < iface.methods.size(); ++i) object->byName.emplace(iface.methods[i].name, i);
  object->dispatcher = dispatcher_.get();
  object->iface = std::move(iface);

  GError* gerror = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object->xml.c_str(), &gerror);
  if (!node) return fail(takeError(gerror).wrap("introspection data"));
  GDBusInterfaceInfo* mainInfo = g_dbus_node_info_lookup_interface(node, object->iface.name.c_str());
  GDBusInterfaceInfo* introspectInfo = g_dbus_node_info_lookup_interface(node, introspectableInterface);

  contextScope scope(context_);
  if (!scope.acquired()) {
    g_dbus_node_info_unref(node);
    return fail("the connection's main context is running in another thread");
  }
  guint mainId = g_dbus_connection_register_object(bus_, path.c_str(), mainInfo, vtableOf<onMethodCall>(),
                                                   new std::shared_ptr<exportedObject>(object), freeObjectRef,
                                                   &gerror);
  if (mainId == 0) {
    g_dbus_node_info_unref(node);
    return fail(takeError(gerror));
  }
  guint introspectId = g_dbus_connection_register_object(bus_, path.c_str(), introspectInfo, vtableOf<onIntrospect>(),
                                                         new std::shared_ptr<exportedObject>(object),
                                                         freeObjectRef, &gerror);
  g_dbus_node_info_unref(node);
  if (introspectId == 0) {
    g_dbus_connection_unregister_object(bus_, mainId);
    return fail(takeError(gerror));
  }
  registrations_ = {mainId, introspectId};
  auto* target = new std::shared_ptr<detail::exportedTarget>(
      std::make_shared<detail::exportedTarget>(detail::exportedTarget{path, object->iface.name}));
  handOver(target);
  filter_ = g_dbus_connection_add_filter(bus_, filterUnknownTargets, target, freeTargetRef);
  // Departures reach the main context in order with the calls that came before them, so every
  // call of a vanished sender is queued (or running) by then. GDBus adds the match rule.
  departures_ = g_dbus_connection_signal_subscribe(
      bus_, busName, busName, "NameOwnerChanged", busPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged,
      new std::shared_ptr<dispatchState>(dispatch_), freeStateRef);
  exported_ = true;
  path_ = path;
  ifaceName_ = object->iface.name;
  signals_ = object->iface.signals;
  return {};
}

// Returns the daemon's reply code unchanged. A successful result says that the daemon answered,
// not that the name is now owned, so the caller has to look at the code.
result<uint32_t> connection::requestName(const std::string& name, uint32_t flags) {
  auto arguments = tuple(name, flags);
  if (!arguments) return fail(arguments.error());
  auto reply = call(busName, busPath, busName, "RequestName", *arguments, "(u)", busDaemonTimeout);
  if (!reply) return fail(reply.error());
  return childAs<uint32_t>(*reply, 0);
}

// Sends a signal to one destination, or to all listeners when destination is null. Only signals
// named in the exported description are accepted, and the body has to match their declared types.
result<void> connection::emitBody(const std::string* destination, const std::string& signal, const value& body) {
  std::string path;
  std::string iface;
  {
    std::lock_guard lock(mu_);
    if (!exported_) return fail("no object is exported");
    auto it = std::find_if(signals_.begin(), signals_.end(), [&](const signalInfo& s) { return s.name == signal; });
    if (it == signals_.end()) return fail("unknown signal " + signal);
    // The argument types are joined into a tuple type: s and u give (su), and a signal without
    // arguments gives ().
    std::string expected = "(";
    for (const auto& a : it->args) expected += a.type;
    expected += ")";
    if (body.typeString() != expected) {
      return fail("signal " + signal + " carries " + expected + ", not " + body.typeString());
    }
    // Copied so that the emit below runs without holding mu_.
    path = path_;
    iface = ifaceName_;
  }
  GError* gerror = nullptr;
  if (!g_dbus_connection_emit_signal(bus_, destination ? destination->c_str() : nullptr, path.c_str(), iface.c_str(),
                                     signal.c_str(), body.get(), &gerror)) {
    return fail(takeError(gerror));
  }
  return {};
}

// Makes a blocking call and returns the reply body. An empty replyType accepts any reply;
// otherwise a reply of another type is an error. The calling thread waits, so a call made in the
// main context holds up method dispatch there.
result<value> connection::call(const std::string& destination, const std::string& path, const std::string& iface,
                               const std::string& method, value arguments, const std::string& replyType,
                               std::chrono::milliseconds timeout) {
  // G_VARIANT_TYPE below needs a well-formed type string, so a malformed one is turned into an
  // ordinary error first.
  if (!replyType.empty() && !g_variant_type_string_is_valid(replyType.c_str())) {
    return fail("invalid reply type \"" + replyType + "\"");
  }
  if (arguments && !g_variant_is_of_type(arguments.get(), G_VARIANT_TYPE_TUPLE)) {
    return fail("call arguments must be a tuple");
  }
  // GDBus reads G_MAXINT as no timeout, and a negative timeout here asks for that. Others are
  // clamped to between 1 and G_MAXINT - 1: 0 becomes 1 ms, and 3000000000 becomes 2147483646
  // instead of overflowing int or meaning no limit.
  int milliseconds = G_MAXINT;
  if (timeout.count() >= 0) {
    milliseconds = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT - 1));
  }
  GError* gerror = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, destination.c_str(), path.c_str(), iface.c_str(), method.c_str(), arguments.get(),
      replyType.empty() ? nullptr : G_VARIANT_TYPE(replyType.c_str()), G_DBUS_CALL_FLAGS_NONE, milliseconds, nullptr,
      &gerror);
  if (!reply) return fail(takeError(gerror));
  return value(reply);
}

// Asks the bus daemon to route messages matching the rule to this connection. A rule it rejects
// comes back as an error, and success carries no value.
result<void> connection::addMatch(const std::string& rule) {
  auto arguments = tuple(rule);
  if (!arguments) return fail(arguments.error());
  auto reply = call(busName, busPath, busName, "AddMatch", *arguments, "()", busDaemonTimeout);
  if (!reply) return fail(reply.error());
  return {};
}

// Returns a non-null subscription even after close; it is then already closed. The connection
// keeps only a weak reference to the queue, so that close can end it without prolonging its life.
std::unique_ptr<signalSubscription> connection::subscribe(const std::string& sender, const std::string& iface,
                                                          const std::string& member, size_t capacity) {
  auto queue = std::make_shared<signalQueue>();
  queue->sender = sender;
  queue->iface = iface;
  queue->member = member;
  queue->capacity = capacity;
  auto subscription = std::make_unique<signalSubscription>(bus_, queue);
  std::lock_guard lock(mu_);
  // Checked under the same lock that close uses to set the flag, so a queue is either in the list
  // that close takes or closed right here.
  if (closed_) {
    subscription->close();
  } else {
    // Drops the entries of subscriptions that are gone, so the list does not grow with each new
    // one.
    std::erase_if(queues_, [](const std::weak_ptr<signalQueue>& q) { return q.expired(); });
    queues_.push_back(queue);
  }
  return subscription;
}

// Iterates the context in the calling thread until a stop signal arrives and returns its number,
// such as 15 for SIGTERM. It returns -1 if another thread owns the context or the pipe could not
// be made.
int connection::runUntilSignal() {
  contextScope scope(context_);
  if (!scope.acquired()) return -1;
  const int signals = stopSignalReadEnd();
  if (signals < 0) return -1;
  GMainLoop* loop = g_main_loop_new(context_, FALSE);
  signalWait wait{loop};
  GSource* source = g_unix_fd_source_new(signals, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(onStopSignalByte), &wait, nullptr);
  g_source_attach(source, context_);
  g_main_loop_run(loop);
  // The source points to wait on this stack frame, so it is destroyed before the function returns.
  g_source_destroy(source);
  g_source_unref(source);
  g_main_loop_unref(loop);
  return wait.received;
}

bool connection::waitForCalls(std::chrono::milliseconds limit) { return dispatcher_->waitIdle(limit); }

void connection::onIdle(std::chrono::milliseconds delay, std::function<void()> action) {
  std::lock_guard lock(dispatch_->mu);
  dispatch_->idleDelay = delay;
  dispatch_->idleAction = std::move(action);
}

void connection::close() {
  std::vector<guint> registrations;
  std::vector<std::weak_ptr<signalQueue>> queues;
  guint filter = 0;
  guint departures = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    registrations.swap(registrations_);
    queues.swap(queues_);
    filter = std::exchange(filter_, 0);
    departures = std::exchange(departures_, 0);
  }
  for (guint id : registrations) g_dbus_connection_unregister_object(bus_, id);
  if (filter != 0) g_dbus_connection_remove_filter(bus_, filter);
  if (departures != 0) g_dbus_connection_signal_unsubscribe(bus_, departures);
  GSource* idleTimer = nullptr;
  {
    std::lock_guard lock(dispatch_->mu);
    dispatch_->closed = true;
    idleTimer = std::exchange(dispatch_->idleTimer, nullptr);
  }
  if (idleTimer) {
    g_source_destroy(idleTimer);
    g_source_unref(idleTimer);
  }
  dispatcher_->close();
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  for (auto& weak : queues) {
    if (auto queue = weak.lock()) queue->close();
  }
}

}  // namespace qiro::bus
