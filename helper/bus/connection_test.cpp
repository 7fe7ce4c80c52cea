/*
 * Runs a D-Bus connection class end to end against a private bus: a connection in this process
 * exports a test object, and a second connection plays the client. The fixture iterates the
 * service's main context on a thread of its own, so a test body may block on a client call while
 * the service dispatches it. Tests of slow calls steer the object through one mutex and one
 * condition variable: they wait until calls are parked inside it, act, and then release them for
 * good. Where a test must show that something did not happen, it often sends a later message and
 * relies on the bus keeping order. The two setup tests at the end build bus and connection by
 * hand, because they change the environment or drive the loop themselves.
 */
#include "helper/bus/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "helper/bus/method.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_client.h"

namespace qiro::bus {
namespace {

using namespace std::chrono_literals;
using testing::callReply;
using testing::privateBus;
using testing::testClient;

constexpr const char* objectPath = "/org/example/Test1";
constexpr const char* ifaceName = "org.example.Test1";

// The object the tests export.
class testObject {
 public:
  // Atomic because calls run on several threads at once. Echo, Add, Nothing and Split count here
  // and the other methods do not, so a test that checks this number has to call one of those four.
  std::atomic<int> calls{0};

  result<std::string> Echo(std::string text) {
    ++calls;
    return text;
  }
  result<int32_t> Add(int32_t a, int32_t b) {
    ++calls;
    return a + b;
  }
  result<void> Nothing() {
    ++calls;
    return {};
  }
  result<std::vector<std::string>> Split(const std::string& text, const std::string& separator) {
    ++calls;
    std::vector<std::string> parts;
    size_t start = 0;
    // Each hit closes a part and moves start past the separator. "a,,b" with "," hits at 1 and
    // gives "a", hits at 2 and gives the empty part between the commas, then finds nothing more
    // from 3.
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
      parts.push_back(text.substr(start, at - start));
    }
    // The rest after the last separator is added even when it is empty, so the result has at least
    // one part; here it is "b" in the example above.
    parts.push_back(text.substr(start));
    return parts;
  }
  // The caller is filled in by the dispatching side and is not a D-Bus argument: clients send a
  // single string, which is compared with the name the service saw.
  result<bool> Who(const caller& who, std::string expected) { return who.name == expected; }
  // Fail reports its error through the result and Throw through an exception; clients must see the
  // same kind of error reply for both.
  result<std::string> Fail() { return fail("component failed: disk is full"); }
  result<std::string> Throw() { throw std::runtime_error("unexpected state"); }
  // The byte 0xff never occurs in UTF-8. The method itself succeeds, so the failure arises only
  // when the reply is encoded.
  result<std::string> BadText() { return std::string("\xff"); }
  // Waits until `count` calls are inside at the same time; false when that does not happen
  // within five seconds (calls dispatched one after the other never meet).
  result<bool> Gather(int32_t count) {
    std::unique_lock lock(mu_);
    // This counter never goes down, so it really counts arrivals: a call that timed out still
    // helps later ones to meet. The result is therefore meaningful only when the replies of all
    // participants are checked, and for one gathering per object.
    ++inside_;
    changed_.notify_all();
    // Waiting gives up the mutex, which lets the other calls in to raise the counter. The
    // predicate is tested first, so the last arrival returns without sleeping.
    bool met = changed_.wait_for(lock, 5s, [&] { return inside_ >= count; });
    return met;
  }
  // Blocks until release() is called.
  result<void> Block() {
    std::unique_lock lock(mu_);
    ++blocked_;
    changed_.notify_all();
    // The released flag is never cleared: after one release(), later Block and Hold calls pass
    // straight through.
    changed_.wait(lock, [&] { return released_; });
    return {};
  }
  // Whether `count` calls are blocked inside at the same time within a minute (a guard only).
  bool waitBlocked(int count = 1) {
    std::unique_lock lock(mu_);
    // Calls that have already left still count, since blocked_ is never lowered. The number equals
    // the calls parked right now only as long as release() has not been called.
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return blocked_ >= count; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Notes "hold" in the order of arrival, then blocks like Block.
  result<void> Hold() {
    {
      // The inner scope gives the mutex back before Block locks it again; std::mutex is not
      // recursive, so holding it across that call would hang the thread.
      std::lock_guard lock(mu_);
      order_.push_back("hold");
    }
    return Block();
  }
  // Notes `label` in the order of arrival.
  result<std::string> Mark(std::string label) {
    std::lock_guard lock(mu_);
    order_.push_back(label);
    changed_.notify_all();
    return label;
  }
  // Whether `label` has been noted within a guard of `limit`.
  bool waitMarked(const std::string& label, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The list is searched before the first sleep too, so a label noted earlier returns true at
    // once.
    return changed_.wait_for(lock, limit, [&] { return std::find(order_.begin(), order_.end(), label) != order_.end(); });
  }
  // Returns a copy made under the lock, so a test can search it while calls may still be adding
  // entries.
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  // Shared by the waits for arrivals, blocked calls, labels and the release. That is why changes
  // are announced with notify_all: waking a single thread could pick one whose condition still
  // does not hold, and the right one would sleep on.
  std::condition_variable changed_;
  int inside_ = 0;
  int blocked_ = 0;
  bool released_ = false;
  std::vector<std::string> order_;
};

// Binds the methods to this very object, which cannot be copied because of its mutex, so it must
// outlive the calls made through the description. The helpers that tests call directly, such as
// release(), are left out and cannot be reached over the bus.
interfaceDescription describe(testObject& o) {
  interfaceDescription d;
  d.name = ifaceName;
  d.methods = {
      method<&testObject::Echo>("Echo", o),       method<&testObject::Add>("Add", o),
      method<&testObject::Nothing>("Nothing", o), method<&testObject::Split>("Split", o),
      method<&testObject::Who>("Who", o),         method<&testObject::Fail>("Fail", o),
      method<&testObject::Throw>("Throw", o),     method<&testObject::BadText>("BadText", o),
      method<&testObject::Gather>("Gather", o),   method<&testObject::Block>("Block", o),
      method<&testObject::Hold>("Hold", o),       method<&testObject::Mark>("Mark", o),
  };
  // Unlike the methods, signals have no C++ signature to take types from, so their arguments are
  // spelled out as D-Bus types: "s" is a string, "i" a signed 32-bit integer. Marker carries
  // nothing and serves tests as a sign that earlier signals have passed.
  d.signals = {
      {"ContentChanged", {{"id", "s"}, {"state", "s"}}},
      {"KeySoundModeChanged", {{"mode", "i"}}},
      {"VaultUnlockCompleted", {{"request", "s"}, {"token", "s"}}},
      {"Marker", {}},
  };
  return d;
}

// A private bus for the whole suite; per test an exported object on a connection whose main
// context runs on a thread of its own, and a test client.
class connectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = privateBus::start();
    ASSERT_TRUE(started) << started.error().message();
    // Ownership moves to the raw static pointer until TearDownTestSuite deletes it. If the start
    // failed, the assertion above has returned and the pointer is still null, which SetUp checks
    // for every test.
    bus_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(bus_, nullptr);
    context_ = g_main_context_new();
    // The context is the thread default just while the connection is made, so that the connection
    // belongs to it and not to the global default context.
    g_main_context_push_thread_default(context_);
    auto made = connection::connectAddress(bus_->address());
    // Popped before the assertion, which returns on failure and would otherwise leave the context
    // pushed on the test thread. The pop also gives up ownership of the context, which the loop
    // thread needs in order to run it.
    g_main_context_pop_thread_default(context_);
    ASSERT_TRUE(made) << made.error().message();
    service_ = std::move(*made);
    // Exported before the loop thread starts, so the object is already there when the first call
    // is dispatched.
    auto exported = service_->exportObject(objectPath, describe(object_));
    ASSERT_TRUE(exported) << exported.error().message();
    loop_ = g_main_loop_new(context_, FALSE);
    loopThread_ = std::thread([this] {
      // The thread default is a per-thread setting, so the loop thread has to set its own;
      // callbacks that start further GLib work then stay on this context.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    client_ = connectClient();
  }

  void TearDown() override {
    client_.reset();
    // Lets go of calls that a failed test left parked, before the service is taken down. After a
    // test that released them itself this changes nothing, as the flag stays set.
    object_.release();
    service_.reset();
    // SetUp can stop early. A loop exists only if it got as far as starting the thread, so this
    // one check also covers the join.
    if (loop_) {
      // Quit from inside the loop: a quit before the thread entered the loop would be lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      // The thread uses loop_ until it ends, so the join has to come before the unref.
      loopThread_.join();
      g_main_loop_unref(loop_);
    }
    if (context_) {
      // Pending destroy notifications of the unregistered object.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_unref(context_);
    }
  }

  std::unique_ptr<testClient> connectClient() {
    // An EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. On failure the caller gets null.
    auto c = testClient::connect(bus_->address());
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Several tests run this on threads of their own, so a number of calls can go through client_ at
  // the same time. A null arguments value means a call without arguments.
  callReply callTest(const std::string& method, GVariant* arguments) {
    return client_->call(service_->uniqueName(), objectPath, ifaceName, method, arguments);
  }

  static privateBus* bus_;
  // Declared before service_, so it is destroyed after it: the exported description refers to this
  // object.
  testObject object_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loopThread_;
  std::unique_ptr<connection> service_;
  std::unique_ptr<testClient> client_;
};

privateBus* connectionTest::bus_ = nullptr;

TEST_F(connectionTest, repliesCarryTheDeclaredTypes) {
  // Text beyond ASCII must come back byte for byte. The space after the last escape matters,
  // because a hex escape would otherwise swallow a following hex digit such as the "d".
  auto echo = callTest("Echo", g_variant_new("(s)", "gr\xc3\xbc\xc3\x9f dich"));
  ASSERT_TRUE(echo.ok()) << echo.message;
  EXPECT_EQ(echo.type(), "(s)");
  EXPECT_EQ(echo.str(), "gr\xc3\xbc\xc3\x9f dich");

  auto add = callTest("Add", g_variant_new("(ii)", 40, -2));
  ASSERT_TRUE(add.ok()) << add.message;
  EXPECT_EQ(add.type(), "(i)");
  EXPECT_EQ(add.i32(), 38);

  auto nothing = callTest("Nothing", nullptr);
  ASSERT_TRUE(nothing.ok()) << nothing.message;
  EXPECT_EQ(nothing.type(), "()");

  auto split = callTest("Split", g_variant_new("(ss)", "a,,b", ","));
  ASSERT_TRUE(split.ok()) << split.message;
  EXPECT_EQ(split.type(), "(as)");
  EXPECT_EQ(split.strings(), (std::vector<std::string>{"a", "", "b"}));
  // One call of each counting method: 4 means that none was run twice.
  EXPECT_EQ(object_.calls.load(), 4);
}

TEST_F(connectionTest, methodsReceiveTheCallersUniqueName) {
  auto self = callTest("Who", g_variant_new("(s)", client_->uniqueName().c_str()));
  ASSERT_TRUE(self.ok()) << self.message;
  EXPECT_TRUE(self.boolean());

  auto other = connectClient();
  // The second client passes the first client's name. A false answer shows that the service takes
  // the name from the message's sender and not from the argument.
  auto fromOther = other->call(service_->uniqueName(), objectPath, ifaceName, "Who",
                               g_variant_new("(s)", client_->uniqueName().c_str()));
  ASSERT_TRUE(fromOther.ok()) << fromOther.message;
  EXPECT_FALSE(fromOther.boolean());
}

// The raw error reply of a call: its name and body.
struct rawError {
  std::string name;
  std::string bodyType;
  std::string text;
};

// Works on raw messages because the usual call functions turn an error reply into a GError, which
// would hide the exact name and body that the tests compare.
rawError callRaw(testClient& client, const std::string& destination, const char* method) {
  GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), objectPath, ifaceName, method);
  GError* gerror = nullptr;
  // An error reply from the other side comes back as an ordinary message. gerror is set only when
  // there is no reply at all, for example after the 5000 ms have passed.
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      client.raw(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, &gerror);
  g_object_unref(message);
  rawError out;
  if (!reply) {
    // The prefix cannot be part of a D-Bus error name, so a local failure never passes for a
    // remote one and its cause shows up in the test output.
    out.name = std::string("local: ") + gerror->message;
    g_error_free(gerror);
    return out;
  }
  // The name is null for a successful reply, which leaves out.name empty and fails the comparison
  // in the test.
  if (const char* name = g_dbus_message_get_error_name(reply)) out.name = name;
  if (GVariant* body = g_dbus_message_get_body(reply)) {
    out.bodyType = g_variant_get_type_string(body);
    if (out.bodyType == "(s)") out.text = g_variant_get_string(g_variant_get_child_value(body, 0), nullptr);
  }
  g_object_unref(reply);
  return out;
}

TEST_F(connectionTest, failuresAreFailedWithTheMessageAsTheOnlyValue) {
  struct row {
    const char* method;
    const char* text;
  };
  // One row for each way to fail: a returned error, an exception, and a reply that cannot be
  // encoded. The last one gets a prefix that tells at which step it failed.
  const row rows[] = {
      {"Fail", "component failed: disk is full"},
      {"Throw", "unexpected state"},
      {"BadText", "encode reply: text is not valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    rawError e = callRaw(*client_, service_->uniqueName(), r.method);
    EXPECT_EQ(e.name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(e.bodyType, "(s)");
    EXPECT_EQ(e.text, r.text);
  }
  // The connection stays usable.
  auto echo = callTest("Echo", g_variant_new("(s)", "still here"));
  ASSERT_TRUE(echo.ok()) << echo.message;
  EXPECT_EQ(echo.str(), "still here");
}

TEST_F(connectionTest, malformedCallsGetStandardErrorsAndRunNoCode) {
  constexpr const char* properties = "org.freedesktop.DBus.Properties";
  struct row {
    const char* what;
    const char* path;
    const char* iface;
    const char* method;
    // A function and not a ready value, so the arguments of a row are created when its call is
    // sent. Lambdas without captures convert to this pointer type.
    GVariant* (*arguments)();
    const char* errorName;
  };
  // Rows with more than one thing amiss show what is judged first: GetAll gives UnknownInterface
  // on our path but UnknownObject on "/", so the path is checked before the interface.
  const row rows[] = {
      {"wrong argument type", objectPath, ifaceName, "Add", [] { return g_variant_new("(si)", "1", 2); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"missing argument", objectPath, ifaceName, "Echo", [] { return g_variant_new("()"); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"extra argument", objectPath, ifaceName, "Nothing", [] { return g_variant_new("(s)", "x"); },
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"unknown method", objectPath, ifaceName, "Missing", [] { return g_variant_new("()"); },
       "org.freedesktop.DBus.Error.UnknownMethod"},
      {"unknown method of Introspectable", objectPath, introspectableInterface, "Missing",
       [] { return g_variant_new("()"); }, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"unknown interface", objectPath, "org.example.Other", "Echo", [] { return g_variant_new("(s)", "x"); },
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"properties of our interface", objectPath, properties, "GetAll",
       [] { return g_variant_new("(s)", ifaceName); }, "org.freedesktop.DBus.Error.UnknownInterface"},
      {"one property", objectPath, properties, "Get", [] { return g_variant_new("(ss)", ifaceName, "Version"); },
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"unknown path", "/org/example/Elsewhere", ifaceName, "Echo", [] { return g_variant_new("(s)", "x"); },
       "org.freedesktop.DBus.Error.UnknownObject"},
      {"path below ours", "/org/example/Test1/Child", ifaceName, "Echo", [] { return g_variant_new("(s)", "x"); },
       "org.freedesktop.DBus.Error.UnknownObject"},
      {"properties elsewhere", "/", properties, "GetAll", [] { return g_variant_new("(s)", ifaceName); },
       "org.freedesktop.DBus.Error.UnknownObject"},
      {"introspection of an unrelated path", "/org/other", introspectableInterface, "Introspect",
       [] { return g_variant_new("()"); }, "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto reply = client_->call(service_->uniqueName(), r.path, r.iface, r.method, r.arguments());
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.errorName, r.errorName) << reply.message;
  }
  // The rows aimed at existing methods name Add, Echo and Nothing, which all count; 0 therefore
  // proves that the calls were refused before the object was reached.
  EXPECT_EQ(object_.calls.load(), 0);

  // What stays answered: Peer on any path, and introspection of the nodes above ours, so that
  // tools can find the object.
  EXPECT_TRUE(client_->call(service_->uniqueName(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr).ok());
  auto root = client_->call(service_->uniqueName(), "/org", introspectableInterface, "Introspect", nullptr);
  ASSERT_TRUE(root.ok()) << root.message;
  // The node for "/org" lists its direct child "example" and not the full path. The tag is
  // searched without its end, so it may be written with or without content.
  EXPECT_NE(root.str().find("<node name=\"example\""), std::string::npos) << root.str();
}

TEST_F(connectionTest, introspectAnswersExactlyOurText) {
  auto reply = client_->call(service_->uniqueName(), objectPath, "org.freedesktop.DBus.Introspectable", "Introspect",
                             nullptr);
  ASSERT_TRUE(reply.ok()) << reply.message;
  std::string xml = reply.str();
  // Compares the whole text, so anything a library added around or inside it would show.
  EXPECT_EQ(xml, introspectionXml(objectPath, describe(object_)));

  // Parsing is a check of its own: the comparison above would also hold if both sides were the
  // same malformed text.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
  ASSERT_NE(node, nullptr);
  std::vector<std::string> interfaces;
  for (GDBusInterfaceInfo** i = node->interfaces; *i; ++i) interfaces.emplace_back((*i)->name);
  // The order counts as well. Properties is absent from the list, in line with the
  // UnknownInterface errors that calls to it receive.
  EXPECT_EQ(interfaces, (std::vector<std::string>{ifaceName, "org.freedesktop.DBus.Introspectable"}));
  g_dbus_node_info_unref(node);
}

TEST_F(connectionTest, eachCallRunsOnAThreadOfItsOwn) {
  // All eight calls come from one client, so this must not exceed callsPerSender, or the surplus
  // would wait outside and the calls could never meet.
  constexpr int count = 8;
  std::vector<std::future<callReply>> replies;
  for (int i = 0; i < count; ++i) {
    // The launch policy is needed: a deferred task would start only in get(), one after the other,
    // and each call but the last would time out in Gather.
    replies.push_back(std::async(std::launch::async, [&] { return callTest("Gather", g_variant_new("(i)", count)); }));
  }
  for (auto& f : replies) {
    callReply reply = f.get();
    ASSERT_TRUE(reply.ok()) << reply.message;
    EXPECT_TRUE(reply.boolean());
  }
}

// Calls sent without waiting; their replies are collected on a context of our own.
struct pendingReplies {
  // Iterated only by waitAll, so the callbacks run on the thread that waits there and the plain
  // counters need no lock.
  GMainContext* context = g_main_context_new();
  int ok = 0;
  int failed = 0;
  int sent = 0;

  pendingReplies() = default;
  // The callbacks hold a pointer to this object, so it must stay where it is, and waitAll has to
  // be called before it goes out of scope.
  pendingReplies(const pendingReplies&) = delete;
  pendingReplies& operator=(const pendingReplies&) = delete;
  ~pendingReplies() { g_main_context_unref(context); }

  void send(GDBusConnection* from, const std::string& destination, const char* method, int count = 1) {
    // GDBus delivers a reply to the context that was the thread default when the call was started;
    // without the push, waitAll would never see it.
    g_main_context_push_thread_default(context);
    // sent grows along with i but is not reset, so send can be used several times before one
    // waitAll.
    for (int i = 0; i < count; ++i, ++sent) {
      g_dbus_connection_call(
          from, destination.c_str(), objectPath, ifaceName, method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 120000,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<pendingReplies*>(data);
            // An error reply, a timeout and a closed connection all give null here and count as
            // failed. Each call thus ends in exactly one of the two counters, which is what lets
            // waitAll finish.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            ++(reply ? self->ok : self->failed);
            if (reply) g_variant_unref(reply);
          },
          this);
    }
    g_main_context_pop_thread_default(context);
  }
  void waitAll() {
    while (ok + failed < sent) g_main_context_iteration(context, TRUE);
  }
};

// Returns once the bus has routed every message `from` sent before: the bus handles the
// messages of one connection in order, its own GetId included.
void waitRouted(GDBusConnection* from) {
  GVariant* id = g_dbus_connection_call_sync(from, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  // A failed assertion leaves just this function; the calling test is marked as failed but goes
  // on.
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
}

TEST_F(connectionTest, quickCallsAnswerWhileManySlowCallsRun) {
  // 200 slow calls from 20 clients, each within its bound of calls running at once.
  constexpr int clients = 20;
  constexpr int perClient = 10;
  // Calls above the bound for one sender would wait outside the object, and the wait for all 200
  // below could not succeed.
  static_assert(perClient <= static_cast<int>(callsPerSender));
  std::vector<std::unique_ptr<testClient>> slowClients;
  pendingReplies replies;
  for (int c = 0; c < clients; ++c) {
    slowClients.push_back(connectClient());
    ASSERT_NE(slowClients.back(), nullptr);
    replies.send(slowClients.back()->raw(), service_->uniqueName(), "Block", perClient);
  }

  // Every slow call is running at once, and quick calls still get through.
  EXPECT_TRUE(object_.waitBlocked(clients * perClient));
  for (int i = 0; i < 3; ++i) {
    auto echo = callTest("Echo", g_variant_new("(s)", "quick"));
    ASSERT_TRUE(echo.ok()) << echo.message;
    EXPECT_EQ(echo.str(), "quick");
  }

  // Has to come before waitAll, as no parked call answers until it is released.
  object_.release();
  replies.waitAll();
  EXPECT_EQ(replies.ok, clients * perClient);
  EXPECT_TRUE(service_->waitForCalls(60s));
}

TEST_F(connectionTest, aFloodingClientWaitsBehindItsOwnCalls) {
  // More slow calls from one client than the service has threads, all on the bus before the
  // second client's call: that call is served next to the first few of them, not after all.
  constexpr int flood = static_cast<int>(callThreadLimit) + 44;
  auto flooder = connectClient();
  ASSERT_NE(flooder, nullptr);
  pendingReplies replies;
  replies.send(flooder->raw(), service_->uniqueName(), "Hold", flood);
  // Makes sure the whole flood is ahead of the second client's call on the bus; otherwise that
  // call might be early by mere luck.
  waitRouted(flooder->raw());
  ASSERT_TRUE(object_.waitBlocked(static_cast<int>(callsPerSender)));

  // Sent from another thread because the reply may not come before the release, which this thread
  // has to perform.
  auto marked = std::async(std::launch::async, [&] { return callTest("Mark", g_variant_new("(s)", "second client")); });
  // A guard only: without fairness the call waits until the flood is released below.
  object_.waitMarked("second client", 5s);
  object_.release();
  callReply reply = marked.get();
  ASSERT_TRUE(reply.ok()) << reply.message;
  replies.waitAll();
  EXPECT_EQ(replies.ok, flood);

  const auto order = object_.order();
  // Each Hold adds one entry and Mark adds one more, hence the flood plus one.
  ASSERT_EQ(order.size(), static_cast<size_t>(flood) + 1);
  // The position of the label equals the number of flood calls that were let in before it. Until
  // the release no more than callsPerSender of them can be inside, so a larger number means that
  // the second client had to wait for the flood.
  const auto before = std::find(order.begin(), order.end(), "second client") - order.begin();
  EXPECT_LE(before, static_cast<long>(callsPerSender)) << "flood calls served before the second client's call";
}

TEST_F(connectionTest, waitingCallsOfAVanishedClientAreDropped) {
  // The departure's match rule is in place once a reply has come back.
  ASSERT_TRUE(callTest("Echo", g_variant_new("(s)", "ready")).ok());
  ASSERT_TRUE(client_->watchSignal("NameOwnerChanged", "org.freedesktop.DBus", "org.freedesktop.DBus"));
  // 24 calls more than may run at once, so exactly these are still waiting when the client leaves.
  constexpr int sent = static_cast<int>(callsPerSender) + 24;
  auto leaving = connectClient();
  ASSERT_NE(leaving, nullptr);
  const std::string name = leaving->uniqueName();
  pendingReplies replies;
  replies.send(leaving->raw(), service_->uniqueName(), "Hold", sent);
  // Without this the client could disconnect before the bus has passed on all its calls, and there
  // would be fewer waiting ones to drop.
  waitRouted(leaving->raw());
  ASSERT_TRUE(object_.waitBlocked(static_cast<int>(callsPerSender)));
  leaving->disconnect();
  bool vanished = false;
  while (auto signal = client_->waitSignal("NameOwnerChanged", 10s)) {
    // The signal carries a name, its old owner and its new owner. An empty new owner means the
    // name is gone; signals about other names or about arrivals are skipped.
    if (signal->str(0) == name && signal->str(2).empty()) {
      vanished = true;
      break;
    }
  }
  ASSERT_TRUE(vanished);
  // The service saw the departure before this call, which comes after it.
  ASSERT_TRUE(callTest("Echo", g_variant_new("(s)", "after")).ok());

  object_.release();
  // The client's connection is closed, so its calls can end as failed; just their end matters
  // here, not how many succeeded.
  replies.waitAll();
  EXPECT_TRUE(service_->waitForCalls(60s));
  const auto order = object_.order();
  // The calls that were already running are not cut off and have noted themselves; the 24 waiting
  // ones must never have entered Hold.
  EXPECT_EQ(std::count(order.begin(), order.end(), "hold"), static_cast<long>(callsPerSender));
}

TEST_F(connectionTest, idleActionRunsAfterEachBusySpell) {
  std::atomic<int> idle{0};
  service_->onIdle(100ms, [&] { ++idle; });
  auto waitIdleCount = [&](int count) {
    // Polls for at most 1000 times 10 ms, about ten seconds, and returns the count as it is, so
    // both too few and too many runs fail the comparison.
    for (int i = 0; i < 1000 && idle.load() < count; ++i) std::this_thread::sleep_for(10ms);
    return idle.load();
  };
  // The three calls follow each other well within the 100 ms delay and so form one busy spell,
  // which gives a single run.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(callTest("Echo", g_variant_new("(s)", "busy")).ok());
  EXPECT_EQ(waitIdleCount(1), 1);

  // Not while a call runs, however long it takes.
  auto pending = std::async(std::launch::async, [&] { return callTest("Block", nullptr); });
  ASSERT_TRUE(object_.waitBlocked());
  // Four times the idle delay, long enough for a timer that ignored the running call to show
  // itself.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(idle.load(), 1);
  object_.release();
  ASSERT_TRUE(pending.get().ok());
  EXPECT_EQ(waitIdleCount(2), 2);
  // Idle stays idle: no further runs without calls.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(idle.load(), 2);
}

TEST_F(connectionTest, waitForCallsWaitsForRunningCalls) {
  auto pending = std::async(std::launch::async, [&] { return callTest("Block", nullptr); });
  ASSERT_TRUE(object_.waitBlocked());
  // The parked call cannot finish, so the short wait has to run out and report false instead of
  // returning early.
  EXPECT_FALSE(service_->waitForCalls(50ms));
  object_.release();
  EXPECT_TRUE(service_->waitForCalls(5s));
  EXPECT_TRUE(pending.get().ok());
}

TEST_F(connectionTest, broadcastSignalsReachListeners) {
  // The match rules must be in place before the signals are emitted, because the bus does not keep
  // broadcasts for later listeners.
  ASSERT_TRUE(client_->watchSignal("ContentChanged", ifaceName));
  ASSERT_TRUE(client_->watchSignal("KeySoundModeChanged", ifaceName));
  ASSERT_TRUE(client_->watchSignal("Marker", ifaceName));
  ASSERT_TRUE(service_->emit("ContentChanged", std::string("pack-1"), "installed"));
  ASSERT_TRUE(service_->emit("KeySoundModeChanged", int32_t{2}));
  ASSERT_TRUE(service_->emit("Marker"));

  auto changed = client_->waitSignal("ContentChanged");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->sender, service_->uniqueName());
  EXPECT_EQ(changed->path, objectPath);
  EXPECT_EQ(changed->iface, ifaceName);
  // An empty destination marks a broadcast; the unicast test below expects the client's name in
  // this place.
  EXPECT_EQ(changed->destination, "");
  EXPECT_EQ(changed->type(), "(ss)");
  EXPECT_EQ(changed->str(0), "pack-1");
  EXPECT_EQ(changed->str(1), "installed");
  auto mode = client_->waitSignal("KeySoundModeChanged");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->i32(), 2);
  auto marker = client_->waitSignal("Marker");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->type(), "()");
}

TEST_F(connectionTest, signalsMustMatchTheirDeclaration) {
  EXPECT_FALSE(service_->emit("ContentChanged", std::string("only one")));
  // The value would fit, but an unsigned integer has the D-Bus type "u" and the signal declares
  // "i"; types are compared, not converted.
  EXPECT_FALSE(service_->emit("KeySoundModeChanged", uint32_t{2}));
  EXPECT_FALSE(service_->emit("Undeclared"));
  // 0xc3 starts a two-byte UTF-8 sequence that ends here, so the text is invalid although number
  // and types of the arguments are right.
  EXPECT_FALSE(service_->emit("ContentChanged", std::string("id"), std::string("\xc3")));
}

TEST_F(connectionTest, unicastSignalReachesOnlyItsDestination) {
  auto other = connectClient();
  // Both clients watch the same signals, so the second one's failure to get the unicast signal
  // cannot be put down to a missing match rule.
  for (auto* c : {client_.get(), other.get()}) {
    ASSERT_TRUE(c->watchSignal("VaultUnlockCompleted", ifaceName));
    ASSERT_TRUE(c->watchSignal("Marker", ifaceName));
  }
  ASSERT_TRUE(service_->emitTo(client_->uniqueName(), "VaultUnlockCompleted", std::string("req-1"), "tok"));
  ASSERT_TRUE(service_->emit("Marker"));

  auto unlocked = client_->waitSignal("VaultUnlockCompleted");
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->destination, client_->uniqueName());
  EXPECT_EQ(unlocked->str(0), "req-1");
  EXPECT_EQ(unlocked->str(1), "tok");
  // The bus keeps one sender's messages in order: once the later broadcast arrived, the unicast
  // signal would have arrived before it.
  ASSERT_TRUE(other->waitSignal("Marker"));
  EXPECT_TRUE(other->received("VaultUnlockCompleted").empty());
}

TEST_F(connectionTest, callsToOtherServices) {
  auto id = service_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", value(),
                           "(s)", 2s);
  ASSERT_TRUE(id) << id.error().message();
  // The bus describes its id as 32 hexadecimal digits.
  EXPECT_EQ(childAs<std::string>(*id, 0)->size(), 32u);

  auto pid = service_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", *tuple(service_->uniqueName()), "(u)", 2s);
  ASSERT_TRUE(pid) << pid.error().message();
  // The service's connection lives in the test process itself, so the bus must report our own
  // process id.
  EXPECT_EQ(*childAs<uint32_t>(*pid, 0), static_cast<uint32_t>(getpid()));

  // The call itself succeeds, but the reply is a string where "(u)" was asked for; such a mismatch
  // must come back as an error and not as a value.
  auto wrongType = service_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                  value(), "(u)", 2s);
  EXPECT_FALSE(wrongType);

  auto missing = service_->call("org.example.Nobody", "/", "org.example.Nobody", "Hello", value(), "", 2s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("org.example.Nobody"), std::string::npos) << missing.error().message();
  // GLib puts the remote error's name in front of the message with this prefix; it must have been
  // removed from the text.
  EXPECT_EQ(missing.error().message().find("GDBus.Error"), std::string::npos) << missing.error().message();
}

TEST_F(connectionTest, callToAPeerThatNeverAnswersTimesOut) {
  auto silent = connectClient();
  // The name needs an owner: for a name without one the bus answers with an error at once, and
  // there would be no timeout to observe.
  ASSERT_EQ(silent->ownName("org.example.Silent"), 1u);
  silent->ignoreCalls();
  auto reply = service_->call("org.example.Silent", "/", "org.example.Silent", "Hello", value(), "", 200ms);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(errorKind::deadlineExceeded));
  EXPECT_EQ(reply.error().message(), "Timeout was reached");
}

TEST_F(connectionTest, secondOwnerOfANameIsRefused) {
  auto first = service_->requestName("org.example.Unique", 4);
  ASSERT_TRUE(first) << first.error().message();
  // The bus answers with a code: 1 for a new owner, 4 when the owner asks again, 3 when another
  // connection holds the name. A refusal is thus a successful result, and the caller has to look
  // at the number.
  EXPECT_EQ(*first, 1u);
  auto again = service_->requestName("org.example.Unique", 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 4u);

  auto second = connection::connectAddress(bus_->address());
  ASSERT_TRUE(second) << second.error().message();
  auto refused = (*second)->requestName("org.example.Unique", 4);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(*refused, 3u);

  // The bus releases the name when its owner closes.
  service_->close();
  auto after = (*second)->requestName("org.example.Unique", 4);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 1u);
}

TEST_F(connectionTest, refusedMatchRuleIsAnError) {
  EXPECT_TRUE(service_->addMatch("type='signal',member='NameOwnerChanged'"));
  // The bus rejects a rule with an unknown key, and the rule further down because its quote is
  // never closed; both refusals must reach the caller.
  auto refused = service_->addMatch("type='signal',bogus='x'");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message().empty());
  EXPECT_FALSE(service_->addMatch("type='signal"));
}

TEST_F(connectionTest, subscriptionSeesAVanishedClient) {
  // NameOwnerChanged is a broadcast, and the bus sends broadcasts only to connections with a
  // matching rule.
  ASSERT_TRUE(service_->addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'"));
  // Subscribed before the client connects, so its departure cannot slip by unnoticed.
  auto subscription = service_->subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", 16);
  auto leaving = connectClient();
  std::string name = leaving->uniqueName();
  leaving->disconnect();

  bool seen = false;
  while (auto signal = subscription->takeFor(5s)) {
    EXPECT_EQ(signal->sender, "org.freedesktop.DBus");
    ASSERT_EQ(signal->texts.size(), 3u);
    // The client's arrival carries the same name but has a new owner, so it is passed over. The
    // comparison also tells empty text from a value that is not text, which is held as nullopt.
    if (signal->texts[0] == name && signal->texts[2] == std::string()) {
      EXPECT_EQ(signal->texts[1], name);
      seen = true;
      break;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(connectionTest, fullQueueDropsAndCounts) {
  // The service listens to its own signals here: the rule makes the bus send its broadcasts back
  // to it.
  ASSERT_TRUE(service_->addMatch("type='signal',interface='org.example.Test1',member='KeySoundModeChanged'"));
  // Filters see each message in the order they were added: when `all` has the third signal,
  // `small` has already been offered it.
  auto small = service_->subscribe("", ifaceName, "KeySoundModeChanged", 2);
  auto all = service_->subscribe(service_->uniqueName(), ifaceName, "KeySoundModeChanged", 16);
  for (int32_t mode : {1, 2, 3}) ASSERT_TRUE(service_->emit("KeySoundModeChanged", mode));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(all->takeFor(5s)) << i;

  // Three signals were offered to a queue of two, so one was dropped.
  EXPECT_EQ(small->dropped(), 1u);
  for (int i = 0; i < 2; ++i) {
    // No waiting: the two kept signals must already be in the queue. Their integers show up as
    // nullopt, so the test does not tell which of the three was lost.
    auto signal = small->takeFor(0ms);
    ASSERT_TRUE(signal);
    ASSERT_EQ(signal->texts.size(), 1u);
    EXPECT_EQ(signal->texts[0], std::nullopt);  // an integer, not text
  }
  EXPECT_EQ(all->dropped(), 0u);
}

TEST_F(connectionTest, closingASubscriptionWakesTake) {
  auto subscription = service_->subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", 4);
  auto taker = std::async(std::launch::async, [&] { return subscription->take(); });
  // The other thread may or may not have reached take() yet. Both orders must end in nullopt, so a
  // take() after the close must not block either.
  subscription->close();
  EXPECT_EQ(taker.get(), std::nullopt);

  auto another = service_->subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", 4);
  auto waiting = std::async(std::launch::async, [&] { return another->take(); });
  // Closing the whole connection has to wake the waiting taker too, although its subscription was
  // not closed directly.
  service_->close();
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST_F(connectionTest, oneObjectPerConnection) {
  testObject second;
  auto again = service_->exportObject("/org/example/Second", describe(second));
  EXPECT_FALSE(again);
  auto closed = connection::connectAddress(bus_->address());
  ASSERT_TRUE(closed);
  // This connection has exported nothing yet and is still open, so the bad path is the one reason
  // to refuse.
  EXPECT_FALSE((*closed)->exportObject("not a path", describe(second)));
  (*closed)->close();
  EXPECT_FALSE((*closed)->exportObject("/org/example/Second", describe(second)));
}

TEST(connectionSetupTest, connectsToTheSessionBusOrReportsWhy) {
  auto bus = privateBus::start();
  ASSERT_TRUE(bus) << bus.error().message();
  auto bogus = connection::connectAddress("unix:path=/nonexistent/qiro-bus-socket");
  ASSERT_FALSE(bogus);
  EXPECT_FALSE(bogus.error().message().empty());

  // The variable applies to the whole process. It is removed right after connecting and before the
  // assertion, so that a failure does not leave it set for later tests.
  setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  auto session = connection::connectSession();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(session) << session.error().message();
  // Unique names given out by the bus begin with a colon.
  EXPECT_EQ((*session)->uniqueName().front(), ':');
  (*session)->close();
  (*session)->close();
}

TEST(connectionSetupTest, runUntilSignalReturnsTheSignal) {
  auto bus = privateBus::start();
  ASSERT_TRUE(bus) << bus.error().message();
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto made = connection::connectAddress((*bus)->address());
  // After the pop this thread no longer owns the context, so runUntilSignal can run it on another
  // thread.
  g_main_context_pop_thread_default(context);
  ASSERT_TRUE(made) << made.error().message();
  // A reference to the owning pointer inside the result, so that the reset below really destroys
  // the connection.
  auto& service = *made;
  testObject object;
  ASSERT_TRUE(service->exportObject(objectPath, describe(object)));
  auto client = testClient::connect((*bus)->address());
  ASSERT_TRUE(client);

  for (int received : {SIGTERM, SIGINT}) {
    auto running = std::async(std::launch::async, [&] { return service->runUntilSignal(); });
    // An answered call shows the loop runs, and its signal sources are attached before it runs.
    auto reply = (*client)->call(service->uniqueName(), objectPath, ifaceName, "Echo", g_variant_new("(s)", "up"));
    ASSERT_TRUE(reply.ok()) << reply.message;
    // The call answered above matters here: before the service handles the signal, it would end
    // the whole test process.
    kill(getpid(), received);
    EXPECT_EQ(running.get(), received);
  }
  // A signal after the wait ended (as during shutdown) leaves the process alive; the next wait
  // sees it at once.
  kill(getpid(), SIGTERM);
  // Runs on the test thread this time, and returns without a new signal because the one sent
  // between the waits was kept.
  EXPECT_EQ(service->runUntilSignal(), SIGTERM);
  // The arrow reaches the unique_ptr inside the result, so this destroys the client and is not a
  // method of it.
  client->reset();
  // Destroyed by hand because locals go in reverse order: object would otherwise be gone before
  // the connection that exports it.
  service.reset();
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace qiro::bus
