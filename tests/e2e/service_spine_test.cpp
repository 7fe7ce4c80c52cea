// The whole service on a private bus: identity, introspection, dispatch errors, the language
// table, single-instance rule, file mask and clean shutdown.

#include <gio/gio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

// Checks the service's outward behaviour as a bus client and as a process. The fixture starts a
// fresh service and connects one client for each test; calls go through that client, through
// busctl and gdbus, or as raw messages where the exact reply matters. The later tests look at the
// process itself: its log, file mask, exit status and core dump flag. The shutdown tests reuse the
// fixture and run once for each stop signal.
constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";
constexpr const char* iface = "org.zell.QiroKeyboard1";

class ServiceSpine : public ::testing::Test {
 protected:
  // The service is started before the client connects, and start() is left to wait for the bus
  // name, so tests can call at once. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected) << connected.error().message();
    client = std::move(*connected);
  }

  // Hands back the reply whether it succeeded or not, since several tests expect errors.
  callReply callService(const std::string& method, GVariant* arguments = nullptr) {
    return client->call(name, path, iface, method, arguments);
  }

  // Runs a real command-line client against the private bus.
  processResult runTool(const std::vector<std::string>& args) {
    // The first argument is the program's path and the rest are its arguments, so the list must
    // not be empty.
    processSpec command;
    command.path = args.front();
    command.args.assign(args.begin() + 1, args.end());
    // The tools' --user and --session options connect to the session bus named by the environment,
    // so the harness's variables are what lead them to the private bus.
    std::vector<std::string> env;
    for (const auto& [key, value] : harness.baseEnvironment()) env.push_back(key + "=" + value);
    command.env = env;
    auto r = runProcess(context::background().withTimeout(std::chrono::seconds(20)), command);
    // If the tool cannot be run, the failure is recorded and an empty result returned, because
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : processResult{};
  }

  // Declared first so that it is destroyed last, after the client and the service that depend on
  // its bus.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(ServiceSpine, PingAnswersTheVersion) {
  const callReply reply = callService("Ping");
  ASSERT_TRUE(reply.ok()) << reply.message;
  EXPECT_EQ(reply.type(), "(s)");
  EXPECT_EQ(reply.str(), "0.9.1");

  // The same through clients no one here wrote.
  const processResult busctl = runTool({"/usr/bin/busctl", "--user", "call", name, path, iface, "Ping"});
  // busctl prints the signature before the value, while gdbus prints the reply as a tuple, hence
  // the comma after a single element below.
  EXPECT_EQ(busctl.stdoutData, "s \"0.9.1\"\n") << busctl.stderrData;
  const processResult gdbus = runTool({"/usr/bin/gdbus", "call", "--session", "--dest", name, "--object-path",
                                       path, "--method", std::string(iface) + ".Ping"});
  EXPECT_EQ(gdbus.stdoutData, "('0.9.1',)\n") << gdbus.stderrData;
}

// Parses the introspection text with GLib and pins its methods, signals and a few signatures.
// Adding a method means changing both counts of 116 and, if it goes last, the index 115.
TEST_F(ServiceSpine, IntrospectionListsExactlyTheInterface) {
  const callReply reply = client->call(name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.message;
  const std::string xml = reply.str();

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
  // The streamed message is evaluated only when the check fails, so a null error does no harm on
  // success.
  ASSERT_NE(node, nullptr) << error->message;
  EXPECT_STREQ(node->path, path);
  ASSERT_NE(node->interfaces[0], nullptr);
  // The arrays end with a null pointer: entries 0 and 1 set and entry 2 null means exactly two
  // interfaces. In the same way, a null first node means no child objects.
  ASSERT_NE(node->interfaces[1], nullptr);
  EXPECT_EQ(node->interfaces[2], nullptr);
  EXPECT_EQ(node->nodes[0], nullptr);
  EXPECT_STREQ(node->interfaces[0]->name, iface);
  EXPECT_STREQ(node->interfaces[1]->name, "org.freedesktop.DBus.Introspectable");

  const GDBusInterfaceInfo* main = node->interfaces[0];
  size_t methods = 0;
  while (main->methods[methods] != nullptr) ++methods;
  // The parser invents names for unnamed arguments, so read the names off the text: in the method
  // part of the interface only the interface and the methods carry a name.
  const size_t begin = xml.find("<interface name=\"org.zell.QiroKeyboard1\">");
  // Signal arguments do have names, so the text is cut at the first signal. This relies on the
  // methods being listed before the signals.
  const size_t end = xml.find("<signal", begin);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string methodPart = xml.substr(begin, end - begin);
  size_t names = 0;
  for (size_t at = methodPart.find("name=\""); at != std::string::npos; at = methodPart.find("name=\"", at + 1)) {
    ++names;
  }
  // One name for the interface and one for each of 116 methods makes 117; a single named method
  // argument would raise it to 118.
  EXPECT_EQ(names, 1u + 116u);
  EXPECT_NE(methodPart.find("<arg type=\"s\" direction=\"out\"/>"), std::string::npos);
  EXPECT_EQ(methods, 116u);
  EXPECT_STREQ(main->methods[0]->name, "Ping");
  EXPECT_STREQ(main->methods[115]->name, "CloseSettings");
  EXPECT_EQ(main->properties == nullptr || main->properties[0] == nullptr, true);

  // Spot checks of signatures: in-arguments in order, then the reply; [caller] adds nothing.
  GDBusMethodInfo* analyze = g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo*>(main), "AnalyzeContext");
  ASSERT_NE(analyze, nullptr);
  // Joins the argument signatures in order: three strings, two integers and three booleans give
  // "sssiibbb".
  std::string in;
  for (GDBusArgInfo** arg = analyze->in_args; *arg; ++arg) in += (*arg)->signature;
  EXPECT_EQ(in, "sssiibbb");
  GDBusMethodInfo* update = g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo*>(main), "UpdateCredential");
  ASSERT_NE(update, nullptr);
  // g_strv_length only counts pointers up to the null, so it also works on this array of argument
  // pointers without reading what they point to.
  EXPECT_EQ(g_strv_length(reinterpret_cast<gchar**>(update->in_args)), 6u);
  GDBusMethodInfo* show = g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo*>(main), "ShowAndroidKeyboard");
  ASSERT_NE(show, nullptr);
  EXPECT_TRUE(show->out_args == nullptr || show->out_args[0] == nullptr);
  GDBusMethodInfo* suggest = g_dbus_interface_info_lookup_method(const_cast<GDBusInterfaceInfo*>(main), "Suggest");
  ASSERT_NE(suggest, nullptr);
  EXPECT_STREQ(suggest->out_args[0]->signature, "as");

  // Each signal becomes one line of text, its name followed by name:signature for each argument,
  // so one without arguments is just its name. ElementsAre fixes the order as well as the content.
  std::vector<std::string> signals;
  for (GDBusSignalInfo** s = main->signals; s && *s; ++s) {
    std::string entry = (*s)->name;
    for (GDBusArgInfo** arg = (*s)->args; arg && *arg; ++arg) {
      entry += std::string(" ") + ((*arg)->name ? (*arg)->name : "?") + ":" + (*arg)->signature;
    }
    signals.push_back(entry);
  }
  EXPECT_THAT(signals, ::testing::ElementsAre(
                           "KeyboardModeChanged orientation:s mode:i", "KeySoundModeChanged mode:i",
                           "ContentChanged id:s state:s", "UninstallFailed message:s", "UninstallFinished message:s",
                           "androidAutofillRequested", "VaultUnlockCompleted request:s token:s",
                           "CustomLayoutsChanged document:s", "LayoutEditorLauncherChanged visible:b"));

  const GDBusInterfaceInfo* introspectable = node->interfaces[1];
  ASSERT_NE(introspectable->methods[0], nullptr);
  EXPECT_STREQ(introspectable->methods[0]->name, "Introspect");
  EXPECT_EQ(introspectable->methods[1], nullptr);
  EXPECT_STREQ(introspectable->methods[0]->out_args[0]->signature, "s");
  // The method, argument and signal pointers used above belong to the node, so it is released only
  // after their last use.
  g_dbus_node_info_unref(node);

  // No interface GDBus would add on its own.
  EXPECT_EQ(xml.find("org.freedesktop.DBus.Properties"), std::string::npos);
  EXPECT_EQ(xml.find("org.freedesktop.DBus.Peer"), std::string::npos);
  // GLib's parser names unnamed arguments arg_0, arg_1 and so on; finding none shows that the
  // service sends its XML without such invented names.
  EXPECT_EQ(xml.find("arg_"), std::string::npos);
}

TEST_F(ServiceSpine, DispatchErrors) {
  // Wrong argument types never reach a method.
  callReply reply = callService("Suggest", g_variant_new("(si)", "en", 3));
  EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  reply = callService("Ping", g_variant_new("(s)", "extra"));
  EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.InvalidArgs");
  // Unknown members and interfaces get the standard errors.
  reply = callService("NoSuchMethod");
  EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.UnknownMethod");
  reply = client->call(name, path, "org.zell.Other", "Ping", nullptr);
  EXPECT_FALSE(reply.ok());
  // Only the common prefix is checked here; the exact error names are pinned by the table test
  // that uses gdbus.
  EXPECT_THAT(reply.errorName, ::testing::StartsWith("org.freedesktop.DBus.Error.Unknown"));
  reply = client->call(name, "/org/zell/Other", iface, "Ping", nullptr);
  EXPECT_FALSE(reply.ok());
  EXPECT_THAT(reply.errorName, ::testing::StartsWith("org.freedesktop.DBus.Error.Unknown"));

  // A method that fails answers Failed and a single string; the connection stays usable.
  reply = callService("SaveCustomLayout", g_variant_new("(s)", "not a layout"));
  EXPECT_EQ(reply.errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(reply.message, "This is not a valid QIRO layout file");
  reply = callService("Ping");
  EXPECT_EQ(reply.str(), "0.9.1");
}

TEST_F(ServiceSpine, UnknownTargetsGetTheStandardErrorsThroughRealClients) {
  // One failing call and the error it must give. The args follow the method on the gdbus command
  // line in GVariant text form, so "<'1'>" is a variant holding a string.
  struct row {
    const char* objectPath;
    std::string method;  // interface and member
    std::vector<std::string> args;
    const char* errorName;
  };
  const std::string properties = "org.freedesktop.DBus.Properties";
  // The object is judged before the interface: the same GetAll gives UnknownInterface on the real
  // object but UnknownObject on "/".
  const row rows[] = {
      {path, properties + ".GetAll", {iface}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {path, properties + ".Get", {iface, "Version"}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {path, properties + ".Set", {iface, "Version", "<'1'>"}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {path, "org.zell.Other.Ping", {}, "org.freedesktop.DBus.Error.UnknownInterface"},
      {path, std::string(iface) + ".NoSuchMethod", {}, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/org/zell/Other", std::string(iface) + ".Ping", {}, "org.freedesktop.DBus.Error.UnknownObject"},
      {"/org/zell/QiroKeyboard1/Child", std::string(iface) + ".Ping", {}, "org.freedesktop.DBus.Error.UnknownObject"},
      {"/", properties + ".GetAll", {iface}, "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.objectPath) + " " + r.method);
    std::vector<std::string> command = {"/usr/bin/gdbus", "call", "--session", "--dest", name, "--object-path",
                                        r.objectPath, "--method", r.method};
    command.insert(command.end(), r.args.begin(), r.args.end());
    const processResult gdbus = runTool(command);
    EXPECT_EQ(gdbus.stdoutData, "");
    // gdbus prints the error name between "GDBus.Error:" and another colon. Including that last
    // colon keeps a longer name with the same beginning from matching.
    EXPECT_NE(gdbus.stderrData.find(std::string("GDBus.Error:") + r.errorName + ":"), std::string::npos)
        << gdbus.stderrData;
  }

  // Tools still find the object by walking the tree from the root.
  const processResult tree = runTool({"/usr/bin/busctl", "--user", "tree", "--list", name});
  // The list has one path per line, so the newline rules out a match on a longer path below the
  // object.
  EXPECT_NE(tree.stdoutData.find("/org/zell/QiroKeyboard1\n"), std::string::npos)
      << tree.stdoutData << tree.stderrData;
  EXPECT_EQ(callService("Ping").str(), "0.9.1");
}

TEST_F(ServiceSpine, FailedReplyCarriesExactlyOneString) {
  // Read the raw error message: its body must be one string, the error text.
  GDBusMessage* call = g_dbus_message_new_method_call(name, path, iface, "SetKeyboardMode");
  // The types are right and only the orientation is wrong, so the call gets past the argument
  // check and fails inside the method.
  g_dbus_message_set_body(call, g_variant_new("(si)", "sideways", 1));
  GError* error = nullptr;
  // An error reply is returned here as an ordinary message; the GError is set only when no reply
  // arrives, for instance after the 5000 ms timeout.
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      client->raw(), call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, &error);
  ASSERT_NE(reply, nullptr) << error->message;
  EXPECT_EQ(g_dbus_message_get_message_type(reply), G_DBUS_MESSAGE_TYPE_ERROR);
  EXPECT_STREQ(g_dbus_message_get_error_name(reply), "org.freedesktop.DBus.Error.Failed");
  GVariant* body = g_dbus_message_get_body(reply);
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(body), "(s)");
  const gchar* text = nullptr;
  // "&s" borrows the text from the body, which in turn belongs to the reply, so the reply is
  // released only after the comparison.
  g_variant_get(body, "(&s)", &text);
  EXPECT_STREQ(text, "unsupported keyboard orientation \"sideways\"");
  g_object_unref(reply);
  g_object_unref(call);
}

TEST_F(ServiceSpine, ListSupportedLanguages) {
  const callReply reply = callService("ListSupportedLanguages");
  ASSERT_TRUE(reply.ok()) << reply.message;
  const auto rows = nlohmann::json::parse(reply.str());
  ASSERT_EQ(rows.size(), 73u);
  // JSON objects compare equal whatever their key order, so the raw text is checked as well at the
  // end: rfind from position 0 means "starts with", and fixes key order and spacing.
  EXPECT_EQ(rows[0], (nlohmann::json{{"Code", "EN"}, {"File", "en_US.qksidx"}, {"Name", "English (US)"}}));
  EXPECT_EQ(rows[72]["Code"], "ZGH");
  EXPECT_EQ(reply.str().rfind(R"j([{"Code":"EN","File":"en_US.qksidx","Name":"English (US)"},)j", 0), 0u);
}

TEST_F(ServiceSpine, SecondInstanceGivesUp) {
  // The first service holds the name, so waiting for the second one to get it would be pointless.
  auto second = harness.start(/*waitForName=*/false);
  const auto status = second->waitExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string log = second->log();
  // FullMatch covers the whole log, so the second instance may write this one line and nothing
  // else. The timestamp is checked only for its digits and layout.
  EXPECT_TRUE(RE2::FullMatch(log, R"(qiro-keyboard-helper: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                                   "another QIRO Keyboard helper already owns the service\n"))
      << log;
  EXPECT_EQ(callService("Ping").str(), "0.9.1");
}

// Reads the mask from /proc. With 0077, a file created with mode 0666 ends up as 0600; if the line
// is not found, the string stays empty and the check fails.
TEST_F(ServiceSpine, RunsWithAPrivateFileMask) {
  std::ifstream status("/proc/" + std::to_string(service->pid()) + "/status");
  std::string line;
  std::string umask;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) umask = line;
  }
  EXPECT_EQ(umask, "Umask:\t0077");
}

TEST(ServiceProcess, NeverWritesACoreDump) {
  // The service is started with core files allowed as far as this machine lets it, then killed
  // by a signal whose default action dumps core: the process itself must refuse the dump.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  // The soft limit cannot go above a hard limit of 0, so no dump could occur whatever the service
  // did and the test would prove nothing.
  if (saved.rlim_max == 0) GTEST_SKIP() << "core files are disabled on this machine (hard limit 0)";
  serviceHarness harness;
  rlimit raised = saved;
  // Only the soft limit is raised; the hard limit stays as it was, so the saved pair can be put
  // back.
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &raised), 0);
  std::unique_ptr<serviceProcess> service;
  // The service inherits the raised limit from this process. It is restored on both paths, because
  // later tests run in the same process.
  try {
    service = harness.start();
  } catch (...) {
    ::setrlimit(RLIMIT_CORE, &saved);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);

  service->signal(SIGQUIT);
  const auto status = service->waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  // The service must really die from the signal, as an ordinary exit would say nothing about
  // dumps. The core flag in the wait status then gives the answer.
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(*status));
  if (WCOREDUMP(*status)) {
    // Where a plain core pattern puts it: the working directory the service inherited.
    std::error_code ignored;
    std::filesystem::remove("core", ignored);
    std::filesystem::remove("core." + std::to_string(service->pid()), ignored);
  }
}

// Adds the stop signal as a parameter to the fixture, so each run starts its own service.
class ServiceShutdown : public ServiceSpine, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceShutdown, StopSignalEndsWithStatusZeroAndReleasesTheName) {
  // Keep calls in flight while the signal arrives.
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Each thread uses its own connection and ignores the replies, since calls may well fail
    // during shutdown. The two-second limit lets it return to the stop flag soon.
    callers.emplace_back([&] {
      auto connected = testClient::connect(harness.busAddress());
      if (!connected) return;
      while (!stop) (*connected)->call(name, path, iface, "ListSupportedLanguages", nullptr, std::chrono::seconds(2));
    });
  }
  // Gives the callers time to connect and get calls under way before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  service->signal(GetParam());
  const auto status = service->waitExit(std::chrono::seconds(20));
  // Set only after the wait, so the load lasts through the whole shutdown. The threads are joined
  // before the first ASSERT, because returning early with a joinable thread would terminate the
  // test program.
  stop = true;
  for (auto& t : callers) t.join();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << service->log();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << service->log();
  EXPECT_FALSE(harness.nameHasOwner(name));
  // A stop under load must also be silent: calls cut off by it may not leave a line in the log.
  EXPECT_EQ(service->log(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceShutdown, ::testing::Values(SIGTERM, SIGINT));

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
