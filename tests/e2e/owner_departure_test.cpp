// Callers that leave the bus at the worst moment: right after sending a conversion start, by the
// thousand, or while the service is busy and their departures pile up. Whatever they held (the
// conversion session, vault sessions) is released, and the next well-behaved editor can start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/leaving_client.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* service = "org.zell.QiroKeyboard1";
constexpr const char* object = "/org/zell/QiroKeyboard1";
constexpr const char* busyEditor = "conversion session belongs to another editor";

class OwnerDepartures : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Japanese worker that answers every command with the same empty state. While the file
    // hold exists it holds back its first answer (so the start holding the session lock waits),
    // after marking that it runs.
    hold = harness.home() + "/hold-start";
    const std::string held = harness.home() + "/start-held";
    harness.writeStandIn("/usr/libexec/qiro-keyboard-mozc",
                         "#!/bin/sh\n"
                         "if [ -e '" + hold + "' ]; then\n"
                         "  : > '" + held + "'\n"
                         "  i=0\n"
                         "  while [ -e '" + hold + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                         "fi\n"
                         "state='{\"session\":\"\",\"revision\":0,\"consumed\":true,\"commit\":\"\",\"preedit\":\"\","
                         "\"input\":\"\",\"cursor\":0,\"candidates\":null,\"hasMore\":false,\"appendCandidates\":false}'\n"
                         "echo \"$state\"\n"
                         "while IFS= read -r line; do echo \"$state\"; done\n");
    writeTextFile(harness.dataDirectory() + "/content/composition/japanese/mozc.data", "stand-in\n");
    harness.installKeyring(/*ensureLearned=*/true);
    process = harness.start();
    editor = connect();
  }
  void TearDown() override { fs::remove(hold); }

  std::unique_ptr<testClient> connect() {
    auto connected = testClient::connect(harness.busAddress());
    EXPECT_TRUE(connected);
    return connected ? std::move(*connected) : nullptr;
  }
  static GVariant* startArguments() { return g_variant_new("(ssb)", "JA", "qwerty", TRUE); }
  leavingCall startCall() const { return leavingCall{service, object, service, "StartComposition", startArguments()}; }
  callReply call(testClient& client, const char* method, GVariant* arguments = nullptr) {
    return client.call(service, object, service, method, arguments, 30s);
  }

  // The well-behaved editor starts a session and ends it. Another editor's session may still be
  // running for a moment (its departure is on its way to the service): then it tries again.
  void editorStartsAndEnds(const std::string& what) {
    callReply started;
    const bool owned = eventually(
        [&] {
          started = call(*editor, "StartComposition", startArguments());
          if (!started.ok() && started.message != busyEditor) return true;  // reported below
          if (!started.ok()) std::this_thread::sleep_for(20ms);
          return started.ok();
        },
        15s);
    ASSERT_TRUE(owned && started.ok()) << what << ": " << started.message;
    const std::string session = nlohmann::json::parse(started.str())["session"];
    const callReply ended = call(*editor, "EndComposition", g_variant_new("(s)", session.c_str()));
    EXPECT_TRUE(ended.ok() && ended.boolean()) << what << ": " << ended.message;
  }

  serviceHarness harness;
  std::string hold;
  std::unique_ptr<serviceProcess> process;
  std::unique_ptr<testClient> editor;
};

TEST_F(OwnerDepartures, AStartWhoseCallerLeftAtOnceDoesNotKeepTheSession) {
  for (int round = 0; round < 25; ++round) {
    auto left = callAndLeave(harness.busAddress(), startCall());
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_TRUE(eventually([&] { return !harness.nameHasOwner(*left); }, 10s));
    editorStartsAndEnds("round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST_F(OwnerDepartures, AStormOfStartsAndDeparturesLeavesTheSessionUsable) {
  constexpr int threads = 8;
  constexpr int perThread = 250;
  std::atomic<int> failures{0};
  std::vector<std::thread> storm;
  for (int t = 0; t < threads; ++t) {
    storm.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        if (!callAndLeave(harness.busAddress(), startCall())) ++failures;
      }
    });
  }
  for (auto& thread : storm) thread.join();
  EXPECT_EQ(failures.load(), 0);
  editorStartsAndEnds("after 2000 starts of callers that left");
  EXPECT_EQ(call(*editor, "Ping").str(), "0.9.1");
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
