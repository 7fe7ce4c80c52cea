// Chinese conversion over the bus with the real Rime worker: candidates, commits, learning kept
// encrypted between sessions, the stroke schema, and one editor owning the session.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Used as the bus name and also as the interface name of each call.
constexpr const char* service = "org.zell.QiroKeyboard1";
constexpr const char* object = "/org/zell/QiroKeyboard1";

// SetUp puts the Rime worker and the key store in place before it starts the service, then
// connects one editor. Each reply carries the session's state as JSON, and update() and end() take
// the session from the state they are given, so a test threads the latest state through its calls.
class CompositionOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QIRO_RIME_BINARY
    // The skip returns from SetUp and keeps the test body from running, so process and editor stay
    // null without being used.
    GTEST_SKIP() << "this build has no qiro-keyboard-rime (librime-dev is missing)";
#endif
    harness.installRime();
    harness.installKeyring(/*ensureLearned=*/true);
    process = harness.start();
    editor = connect();
  }
  // Gives a separate bus connection, which the service sees as another editor. A failure is
  // recorded and returns null.
  std::unique_ptr<testClient> connect() {
    auto connected = testClient::connect(harness.busAddress());
    EXPECT_TRUE(connected);
    return connected ? std::move(*connected) : nullptr;
  }
  // Returns the reply unchecked, since some tests expect a refusal. FALSE asks for an ordinary
  // session whose learning is kept; the Japanese tests pass TRUE for a private one.
  callReply start(testClient& client, const char* language, const char* layout) {
    return client.call(service, object, service, "StartComposition", g_variant_new("(ssb)", language, layout, FALSE),
                       120s);
  }
  json update(const json& state, const char* command, const std::string& argument) {
    // The revision is read as uint32_t because g_variant_new takes variable arguments and "u"
    // needs exactly that type. The temporary strings live until the call returns, and GVariant
    // copies them.
    const callReply reply =
        editor->call(service, object, service, "UpdateComposition",
                     g_variant_new("(suss)", state["session"].get<std::string>().c_str(), state["revision"].get<uint32_t>(),
                                   command, argument.c_str()));
    EXPECT_TRUE(reply.ok()) << command << " " << argument << ": " << reply.message;
    return reply.ok() ? json::parse(reply.str()) : json();
  }
  // False stands for an error reply as well as for the answer that there was nothing to end.
  bool end(const json& state) {
    const callReply reply = editor->call(service, object, service, "EndComposition",
                                         g_variant_new("(s)", state["session"].get<std::string>().c_str()));
    return reply.ok() && reply.boolean();
  }
  // Gives the id that "select" expects, not the position in the list, or -1 if no candidate has
  // this text.
  static int idOf(const json& state, const std::string& text) {
    for (const json& c : state["candidates"]) {
      if (c["text"] == text) return c["id"];
    }
    return -1;
  }

  // Destruction runs backwards: the editor disconnects first, then the service goes, and the
  // harness last.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> process;
  std::unique_ptr<testClient> editor;
};

TEST_F(CompositionOverTheBus, PinyinConvertsCommitsAndLearnsAcrossSessions) {
  const callReply started = start(*editor, "ZH", "qwerty");
  ASSERT_TRUE(started.ok()) << started.message;
  json state = json::parse(started.str());
  EXPECT_EQ(state["revision"], 0);

  state = update(state, "text", "nihao");
  // The new session began at revision 0, and the first update raises it to 1.
  ASSERT_EQ(state["revision"], 1);
  const int nihao = idOf(state, "你好");
  ASSERT_GE(nihao, 0) << state.dump();
  // The fourth candidate, low enough in the list that a rise can be noticed later. "select" takes
  // an id, and the commit compared below confirms that id 3 is this candidate.
  const std::string rare = state["candidates"][3]["text"];
  const json committed = update(state, "select", "3");
  EXPECT_EQ(committed["commit"], rare);
  EXPECT_TRUE(end(committed));

  // What the worker learned is kept only encrypted.
  const std::string composition = harness.dataDirectory() + "/composition";
  ASSERT_TRUE(fs::exists(composition + "/rime-history.enc"));
  // Rime keeps its learning in folders ending in .userdb. Searching the whole data directory makes
  // sure that no readable copy stays behind after the session.
  for (const auto& entry : fs::recursive_directory_iterator(harness.dataDirectory())) {
    const std::string path = entry.path().string();
    EXPECT_EQ(path.find(".userdb"), std::string::npos) << path;
  }

  const callReply again = start(*editor, "ZH", "qwerty");
  ASSERT_TRUE(again.ok()) << again.message;
  json second = update(json::parse(again.str()), "text", "nihao");
  // It stood at 3 in the first session, so it must now have moved to 0, 1 or 2.
  EXPECT_LT(idOf(second, rare), 3) << "the earlier choice ranks higher: " << second.dump();
  // The id is looked up again, because the learned choice may have shifted the other candidates.
  const json hello = update(second, "select", std::to_string(idOf(second, "你好")));
  EXPECT_EQ(hello["commit"], "你好");
  EXPECT_TRUE(end(hello));
  EXPECT_FALSE(end(hello));  // already ended
}

TEST_F(CompositionOverTheBus, StrokeLayoutUsesTheStrokeSchema) {
  const callReply started = start(*editor, "ZH", "stroke");
  ASSERT_TRUE(started.ok()) << started.message;
  const json state = update(json::parse(started.str()), "text", "h");
  ASSERT_TRUE(state["candidates"].is_array()) << state.dump();
  // In the stroke schema "h" is the horizontal stroke, and this character consists of just that
  // one.
  EXPECT_EQ(state["candidates"][0]["text"], "一");
  // The stroke layout exists for Chinese only, so the combination is refused although each value
  // is valid elsewhere.
  const callReply japanese = start(*editor, "JA", "stroke");
  EXPECT_EQ(japanese.message, "unsupported conversion language or layout");
}

TEST_F(CompositionOverTheBus, ASecondEditorWaitsUntilTheFirstLeavesTheBus) {
  auto first = connect();
  const callReply owned = start(*first, "ZH", "qwerty");
  ASSERT_TRUE(owned.ok()) << owned.message;
  const json firstState = json::parse(owned.str());

  const callReply refused = start(*editor, "ZH", "qwerty");
  EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(refused.message, "conversion session belongs to another editor");
  // Nor can it drive the first editor's session.
  const callReply foreign = editor->call(service, object, service, "UpdateComposition",
                                         g_variant_new("(suss)", firstState["session"].get<std::string>().c_str(),
                                                       0u, "text", "ni"));
  // The session id and the revision are right, so knowing them is not enough: the session is bound
  // to the connection that started it.
  EXPECT_EQ(foreign.message, "conversion session is no longer current");

  // The first editor leaves without EndComposition, so only its departure from the bus can free
  // the session.
  first->disconnect();
  callReply taken;
  // Up to 100 tries with pauses of 50 ms, about five seconds plus the time of the calls.
  for (int i = 0; i < 100; ++i) {  // the name's departure reaches the service as a signal
    taken = start(*editor, "ZH", "qwerty");
    if (taken.ok()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(taken.ok()) << taken.message;
  // This editor owns the session by now, so the refusal comes from the options and not from
  // ownership.
  const callReply badOptions = editor->call(service, object, service, "StartCompositionWithOptions",
                                            g_variant_new("(ssbs)", "ZH", "qwerty", FALSE, R"({"pinyinScheme":""})"));
  EXPECT_EQ(badOptions.message, "invalid Pinyin scheme");
}

// Does without the fixture, whose SetUp skips in builds that lack the Rime worker; this test does
// not need it.
TEST(JapaneseCompositionOverTheBus, RomajiConvertsToKanjiWithTheAnthyWorker) {
  serviceHarness harness;
  harness.installMozc();
  auto process = harness.start();
  auto connected = testClient::connect(harness.busAddress());
  ASSERT_TRUE(connected);
  // Only a reference: the client still belongs to connected, which has to outlive it.
  testClient& editor = **connected;
  const callReply started = editor.call(service, object, service, "StartCompositionWithOptions",
                                        g_variant_new("(ssbs)", "JA", "qwerty", TRUE, R"({"halfWidthSpace":true})"));
  ASSERT_TRUE(started.ok()) << started.message;
  json state = json::parse(started.str());
  // Replaces state with each good reply, so the next call sends the current revision. After a
  // failed call the old state stays.
  const auto send = [&](const char* command, const std::string& argument) {
    const callReply reply = editor.call(service, object, service, "UpdateComposition",
                                        g_variant_new("(suss)", state["session"].get<std::string>().c_str(),
                                                      state["revision"].get<uint32_t>(), command, argument.c_str()));
    EXPECT_TRUE(reply.ok()) << command << ": " << reply.message;
    if (reply.ok()) state = json::parse(reply.str());
  };
  send("text", "nihongo");
  // The Latin letters typed must come back as kana before any conversion is chosen.
  EXPECT_EQ(state["input"], "にほんご") << state.dump();
  int id = -1;
  for (const json& c : state["candidates"]) {
    if (c["text"] == "日本語") id = c["id"];
  }
  ASSERT_GE(id, 0) << state.dump();
  send("select", std::to_string(id));
  EXPECT_EQ(state["commit"], "日本語");
  // A private session leaves no learning profile behind.
  const callReply ended = editor.call(service, object, service, "EndComposition",
                                      g_variant_new("(s)", state["session"].get<std::string>().c_str()));
  EXPECT_TRUE(ended.ok() && ended.boolean());
  EXPECT_FALSE(fs::exists(harness.dataDirectory() + "/composition/mozc-history.enc"));
}

// A Japanese worker whose helper leaves the worker's process group (a session of its own) and
// keeps the output pipe open: killing the worker's group does not end the pipe.
TEST(CompositionWorkerHelper, KeepingTheOutputOpenHoldsNeitherTheEndNorTheStop) {
  serviceHarness harness;
  const std::string helperPid = harness.home() + "/helper.pid";
  // The script prints this between single quotes and answers line by line, so the text must be a
  // single line without a single quote.
  const std::string state = R"({"session":"","revision":0,"consumed":false,"commit":"","preedit":"",)"
                            R"("input":"","cursor":0,"candidates":null,"hasMore":false,"appendCandidates":false})";
  // The inner shell expands $$ and exec keeps its process id, so the file names the sleep itself.
  // The sleep inherits the output pipe and holds it for 300 seconds. The script prints one state
  // at once and then one for each line it reads.
  harness.writeStandIn("/usr/libexec/qiro-keyboard-mozc",
                       "#!/bin/sh\n"
                       "/usr/bin/setsid /bin/sh -c 'echo $$ > " + helperPid + "; exec /bin/sleep 300' &\n"
                       "echo '" + state + "'\n"
                       "while read -r line; do echo '" + state + "'; done\n");
  writeTextFile(harness.dataDirectory() + "/content/composition/japanese/mozc.data", "dictionary\n");
  // The helper is outside every group the service kills: the test ends it, whatever happens.
  struct helperReaper {
    std::string pidFile;
    // Runs on an early return from a failed ASSERT too. It is declared before process, so it is
    // destroyed after it, and the helper holds the pipe for the whole life of the service.
    ~helperReaper() {
      // Without the file the worker never got as far as starting the helper.
      if (!fs::exists(pidFile)) return;
      const pid_t pid = std::stoi(readTextFile(pidFile));
      // To kill(), 0 means the caller's own process group, negative numbers mean groups or all
      // processes, and 1 is init.
      if (pid > 1) ::kill(pid, SIGKILL);
    }
  } reaper{helperPid};

  auto process = harness.start();
  auto editor = testClient::connect(harness.busAddress());
  ASSERT_TRUE(editor);
  const callReply started = (*editor)->call(service, object, service, "StartComposition",
                                            g_variant_new("(ssb)", "JA", "qwerty", TRUE), 30s);
  ASSERT_TRUE(started.ok()) << started.message;
  // The redirection creates the file before the id is written, hence both conditions. Going on
  // earlier could end the session before the helper has left the worker's group.
  ASSERT_TRUE(eventually([&] { return fs::exists(helperPid) && !readTextFile(helperPid).empty(); }));

  const std::string session = json::parse(started.str())["session"];
  // The limit of 15 seconds is far below the helper's 300, so a service that waits for the pipe to
  // close fails here.
  const callReply ended =
      (*editor)->call(service, object, service, "EndComposition", g_variant_new("(s)", session.c_str()), 15s);
  ASSERT_TRUE(ended.ok()) << ended.message;
  EXPECT_TRUE(ended.boolean());
  // Ending the session must also leave the service able to answer other calls.
  const callReply ping = (*editor)->call(service, object, service, "Ping", nullptr, 30s);
  EXPECT_TRUE(ping.ok()) << ping.message;

  process->signal(SIGTERM);
  // Again well short of the 300 seconds, so the stop cannot simply have outlasted the helper.
  const auto status = process->waitExit(1min);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not stop the service";
  // The service must exit by itself with code 0; death by the signal would not count.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
