/*
 * Connects to a bus and lets a blocking test call methods, collect signals and serve objects at
 * the same time. Three threads take part: the test thread makes the calls and waits, GDBus' worker
 * thread runs the message filter, and the loop thread answers calls to served objects. Signals
 * pass from the filter to the test thread through the shared state, guarded by its mutex. A signal
 * is recorded only if its member was watched before it arrived, so watchSignal has to come before
 * whatever triggers the signal.
 */
#include "tests/support/test_client.h"

#include "helper/bus/hand_over.h"

#include <algorithm>
#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace qiro::testing {

namespace {

// Takes over a floating reference as well as a full one, so the caller must not unref v
// afterwards.
std::shared_ptr<GVariant> adopt(GVariant* v) {
  if (!v) return nullptr;
  return std::shared_ptr<GVariant>(g_variant_take_ref(v), g_variant_unref);
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// What the filter on GDBus' worker thread shares with the client.
struct testClient::shared {
  // Guards watched, signals and taken. ignoreCalls is atomic because the filter reads it without
  // the lock.
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::string> watched;
  // Only ever appended to, which keeps the counts in taken valid as positions.
  std::vector<receivedSignal> signals;
  std::map<std::string, size_t> taken;  // per member: how many waitSignal returned
  std::atomic<bool> ignoreCalls{false};
};

struct testClient::servedObject {
  std::function<testAnswer(const std::string&, GVariant*)> handler;
};

// tupleValue

std::string tupleValue::type() const { return body ? g_variant_get_type_string(body.get()) : ""; }

// A missing body counts as 0 values, so the range check in childOf also keeps it from reading a
// null body.
size_t tupleValue::size() const { return body ? g_variant_n_children(body.get()) : 0; }

// Returns a new reference that the accessor must unref, or nullptr once the failure is recorded.
// For a body of type "(s)", index 1 fails the range check and index 0 with wanted "i" fails the
// type check.
GVariant* tupleValue::childOf(size_t index, const char* wanted) const {
  if (index >= size()) {
    ADD_FAILURE() << "no value " << index << " in " << (body ? type() : std::string("an empty body"));
    return nullptr;
  }
  GVariant* child = g_variant_get_child_value(body.get(), index);
  if (!g_variant_is_of_type(child, G_VARIANT_TYPE(wanted))) {
    ADD_FAILURE() << "value " << index << " of " << type() << " is not of type " << wanted;
    g_variant_unref(child);
    return nullptr;
  }
  return child;
}

std::string tupleValue::str(size_t index) const {
  GVariant* child = childOf(index, "s");
  if (!child) return {};
  gsize length = 0;
  std::string out(g_variant_get_string(child, &length));
  g_variant_unref(child);
  return out;
}

int32_t tupleValue::i32(size_t index) const {
  GVariant* child = childOf(index, "i");
  if (!child) return 0;
  int32_t v = g_variant_get_int32(child);
  g_variant_unref(child);
  return v;
}

uint32_t tupleValue::u32(size_t index) const {
  GVariant* child = childOf(index, "u");
  if (!child) return 0;
  uint32_t v = g_variant_get_uint32(child);
  g_variant_unref(child);
  return v;
}

bool tupleValue::boolean(size_t index) const {
  GVariant* child = childOf(index, "b");
  if (!child) return false;
  bool v = g_variant_get_boolean(child) != FALSE;
  g_variant_unref(child);
  return v;
}

std::vector<std::string> tupleValue::strings(size_t index) const {
  GVariant* child = childOf(index, "as");
  if (!child) return {};
  std::vector<std::string> out;
  gsize n = g_variant_n_children(child);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(child, i);
    out.emplace_back(g_variant_get_string(item, nullptr));
    g_variant_unref(item);
  }
  g_variant_unref(child);
  return out;
}

// testClient

namespace {

// Owns the message it is given: returning it passes it on, while returning nullptr drops it and
// requires the unref here. Recorded signals are passed on too.
GDBusMessage* filterMessage(GDBusMessage* message, gboolean incoming, testClient::shared& state) {
  if (!incoming) return message;
  switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      if (state.ignoreCalls.load()) {
        g_object_unref(message);
        return nullptr;
      }
      break;
    case G_DBUS_MESSAGE_TYPE_SIGNAL: {
      const char* member = g_dbus_message_get_member(message);
      std::lock_guard lock(state.mu);
      if (!member || std::find(state.watched.begin(), state.watched.end(), member) == state.watched.end()) break;
      receivedSignal signal;
      // GDBus returns null for an absent header field, such as the destination of a broadcast, and
      // a std::string must not be built from null.
      auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
      signal.sender = text(g_dbus_message_get_sender(message));
      signal.destination = text(g_dbus_message_get_destination(message));
      signal.path = text(g_dbus_message_get_path(message));
      signal.iface = text(g_dbus_message_get_interface(message));
      signal.member = member;
      GVariant* body = g_dbus_message_get_body(message);
      // The message keeps its own reference to the body, so another is taken for adopt. A signal
      // without a body gets an empty tuple, whose type() is "()" rather than "".
      signal.body = body ? adopt(g_variant_ref(body)) : adopt(g_variant_new_tuple(nullptr, 0));
      state.signals.push_back(std::move(signal));
      state.arrived.notify_all();
      break;
    }
    default:
      break;
  }
  return message;
}

// data is a heap-allocated shared_ptr, not the client, so a filter call still running while the
// client is destroyed finds its state alive.
GDBusMessage* clientFilter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  bus::takeOver(data);
  GDBusMessage* passed = filterMessage(message, incoming, **static_cast<std::shared_ptr<testClient::shared>*>(data));
  bus::handOver(data);
  return passed;
}

void freeShared(gpointer data) {
  bus::takeOver(data);
  delete static_cast<std::shared_ptr<testClient::shared>*>(data);
}

}  // namespace

result<std::unique_ptr<testClient>> testClient::connect(const std::string& address) {
  GError* gerror = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  if (!connection) {
    std::string message = gerror->message;
    g_error_free(gerror);
    return fail("test client: " + message);
  }
  // Losing the bus must not end the whole test program.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  std::unique_ptr<testClient> client(new testClient());
  client->connection_ = connection;
  client->shared_ = std::make_shared<shared>();
  auto* filterState = new std::shared_ptr<shared>(client->shared_);
  bus::handOver(filterState);
  client->filter_ = g_dbus_connection_add_filter(connection, clientFilter, filterState, freeShared);
  client->context_ = g_main_context_new();
  client->loop_ = g_main_loop_new(client->context_, FALSE);
  // The context is made the thread's default because GDBus delivers calls for a served object to
  // the default context of the thread that registered it. The pointers are copied so that the
  // thread does not touch the client.
  client->loopThread_ = std::thread([context = client->context_, loop = client->loop_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return client;
}

// The order matters: objects are unregistered while the loop still runs, the filter goes before
// the connection closes, and the context is released only after the thread that uses it has been
// joined.
testClient::~testClient() {
  if (!registrations_.empty()) {
    runOnLoop([this] {
      for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    });
  }
  g_dbus_connection_remove_filter(connection_, filter_);
  disconnect();
  // Quit from inside the loop, after pending idle work (destroy notifications of the
  // registrations) has run.
  runOnLoop([this] { g_main_loop_quit(loop_); });
  loopThread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_object_unref(connection_);
}

// Runs task on the loop thread and blocks until it has finished, so tasks may capture the caller's
// locals by reference. A task handed over before the loop runs waits in the context.
void testClient::runOnLoop(std::function<void()> task) {
  std::promise<void> done;
  // Taken before the loop thread can set the value.
  std::future<void> finished = done.get_future();
  struct job {
    std::function<void()> task;
    std::promise<void>* done;
  };
  auto* j = new job{std::move(task), &done};
  bus::handOver(j);
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        bus::takeOver(data);
        auto* j = static_cast<job*>(data);
        j->task();
        j->done->set_value();
        delete j;
        return G_SOURCE_REMOVE;
      },
      j);
  finished.wait();
}

std::string testClient::uniqueName() const {
  const char* name = g_dbus_connection_get_unique_name(connection_);
  return name ? name : "";
}

callReply testClient::call(const std::string& destination, const std::string& path, const std::string& iface,
                           const std::string& method, GVariant* arguments, std::chrono::milliseconds timeout) {
  callReply reply;
  GError* gerror = nullptr;
  GVariant* body = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), iface.c_str(),
                                               method.c_str(), arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<int>(timeout.count()), nullptr, &gerror);
  if (body) {
    reply.body = adopt(body);
    return reply;
  }
  // Only an error sent by the peer has a remote name. Stripping then removes the
  // "GDBus.Error:name: " prefix, leaving the peer's own text in message.
  if (gchar* name = g_dbus_error_get_remote_error(gerror)) {
    reply.errorName = name;
    g_free(name);
    g_dbus_error_strip_remote_error(gerror);
  }
  reply.message = gerror->message;
  g_error_free(gerror);
  return reply;
}

// RequestName's own reply codes start at 1, which leaves 0 free to mark a failed call.
uint32_t testClient::ownName(const std::string& name, uint32_t flags) {
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", name.c_str(), flags));
  if (!reply.ok()) {
    ADD_FAILURE() << "RequestName " << name << ": " << reply.errorName << " " << reply.message;
    return 0;
  }
  return reply.u32();
}

// iface and sender narrow only the bus's rule, as in
// type='signal',member='Changed',interface='a.b'. The filter compares the member alone, so a
// signal of that name delivered for another reason is recorded too.
bool testClient::watchSignal(const std::string& member, const std::string& iface, const std::string& sender) {
  std::string rule = "type='signal',member=" + quote(member);
  if (!iface.empty()) rule += ",interface=" + quote(iface);
  if (!sender.empty()) rule += ",sender=" + quote(sender);
  {
    // Listed before AddMatch, since a matching signal may arrive before the call's reply has been
    // handled.
    std::lock_guard lock(shared_->mu);
    shared_->watched.push_back(member);
  }
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                    g_variant_new("(s)", rule.c_str()));
  if (!reply.ok()) ADD_FAILURE() << "AddMatch " << rule << ": " << reply.message;
  return reply.ok();
}

// Finds the signal by counting: with Changed, Other, Changed recorded and taken at 1, the first
// Changed is passed over (seen 0) and the second returned (seen 1). A signal that came earlier is
// returned without waiting. A timeout leaves the count alone, so a late signal goes to the next
// call.
std::optional<receivedSignal> testClient::waitSignal(const std::string& member, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mu);
  size_t& taken = shared_->taken[member];
  std::optional<receivedSignal> found;
  auto next = [&] {
    size_t seen = 0;
    for (const auto& s : shared_->signals) {
      if (s.member != member) continue;
      if (seen++ == taken) {
        found = s;
        return true;
      }
    }
    return false;
  };
  if (!shared_->arrived.wait_for(lock, timeout, next)) return std::nullopt;
  ++taken;
  return found;
}

// Ignores taken, so signals that waitSignal has returned are included and none are used up.
std::vector<receivedSignal> testClient::received(const std::string& member) const {
  std::lock_guard lock(shared_->mu);
  std::vector<receivedSignal> out;
  for (const auto& s : shared_->signals) {
    if (s.member == member) out.push_back(s);
  }
  return out;
}

// Registers each interface in the XML separately. If one fails the result is false, but the others
// stay served until the client is destroyed.
bool testClient::serveObject(const std::string& path, const std::string& interfaceXml,
                             std::function<testAnswer(const std::string&, GVariant*)> handler) {
  GError* gerror = nullptr;
  std::string xml = "<node>" + interfaceXml + "</node>";
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &gerror);
  if (!node) {
    ADD_FAILURE() << "introspection data: " << gerror->message;
    g_error_free(gerror);
    return false;
  }
  static const GDBusInterfaceVTable vtable = [] {
    GDBusInterfaceVTable v{};
    v.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
      testAnswer answer = static_cast<servedObject*>(data)->handler(method, parameters);
      if (!answer.errorName.empty()) {
        // An error answer does not use the reply, so a floating one is sunk and released here. In
        // the other branch GDBus consumes it.
        if (answer.reply) g_variant_unref(g_variant_ref_sink(answer.reply));
        g_dbus_method_invocation_return_dbus_error(invocation, answer.errorName.c_str(), answer.errorMessage.c_str());
      } else {
        g_dbus_method_invocation_return_value(invocation, answer.reply);
      }
    };
    return v;
  }();
  bool ok = true;
  // Registering on the loop thread is what makes the handler run there, so it can answer while the
  // test thread blocks in call.
  runOnLoop([&] {
    for (GDBusInterfaceInfo** info = node->interfaces; info && *info; ++info) {
      GError* registerError = nullptr;
      guint id = g_dbus_connection_register_object(
          connection_, path.c_str(), *info, &vtable, new servedObject{handler},
          [](gpointer data) { delete static_cast<servedObject*>(data); }, &registerError);
      if (id == 0) {
        ADD_FAILURE() << "register " << path << ": " << registerError->message;
        g_error_free(registerError);
        ok = false;
        continue;
      }
      registrations_.push_back(id);
    }
  });
  g_dbus_node_info_unref(node);
  return ok;
}

void testClient::ignoreCalls(bool ignore) { shared_->ignoreCalls.store(ignore); }

// May be called again, as the destructor does after a test has disconnected. The flush sends
// queued messages before the connection closes.
void testClient::disconnect() {
  if (g_dbus_connection_is_closed(connection_)) return;
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
}

}  // namespace qiro::testing
