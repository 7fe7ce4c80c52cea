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

TEST_F(OwnerDepartures, DeparturesPilingUpWhileTheServiceIsBusyStillReleaseWhatTheyHeld) {
  auto settings = connect();
  ASSERT_EQ(settings->ownName("com.jolla.settings"), 1u);
  // Three vault sessions, each of its own connection (of the trusted test process).
  std::vector<std::unique_ptr<testClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(connect());
    const callReply token =
        call(*holders.back(), i == 0 ? "InitializeVaultFromAuthenticatedSettings" : "UnlockVaultFromAuthenticatedSettings");
    ASSERT_TRUE(token.ok()) << token.message;
  }
  // From now on the vault cannot be opened again: only a vault still open lets a new session in.
  writeTextFile(harness.dataDirectory() + "/password-vault-key.bin", "x");

  // A conversion start that holds the session lock until the hold file goes: every departure
  // the service handles meanwhile waits on it, and the ones after it queue up.
  auto starter = connect();
  writeTextFile(hold, "");
  g_dbus_connection_call(starter->raw(), service, object, service, "StartComposition", startArguments(), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, nullptr, nullptr);
  ASSERT_TRUE(eventually([&] { return fs::exists(harness.home() + "/start-held"); }, 20s));

  // Hundreds of clients come and go, then everyone holding something leaves.
  for (int i = 0; i < 300; ++i) {
    auto left = callAndLeave(harness.busAddress(), leavingCall{});
    ASSERT_TRUE(left) << left.error().message();
  }
  std::vector<std::string> leaving{starter->uniqueName()};
  for (auto& h : holders) leaving.push_back(h->uniqueName());
  for (auto& h : holders) h->disconnect();
  starter->disconnect();
  for (const std::string& name : leaving) {
    ASSERT_TRUE(eventually([&] { return !harness.nameHasOwner(name); }, 10s)) << name;
  }
  // The bus sent the service every departure before this call: once it is answered, they all
  // reached the service.
  ASSERT_EQ(call(*settings, "Ping").str(), "0.9.1");
  fs::remove(hold);

  // The start completes for an editor that is gone; the session is released all the same.
  editorStartsAndEnds("after the starter left");
  // And so are the vault sessions: with none left the vault locks, and the broken key file shows.
  std::string outcome;
  ASSERT_TRUE(eventually(
      [&] {
        const callReply probe = call(*settings, "UnlockVaultFromAuthenticatedSettings");
        if (!probe.ok()) {
          outcome = probe.message;
          return true;
        }
        call(*settings, "LockVault", g_variant_new("(s)", probe.str().c_str()));
        std::this_thread::sleep_for(50ms);
        return false;
      },
      30s));
  EXPECT_EQ(outcome, "wrapped vault key has an invalid length");
  EXPECT_NE(process->log().find("owner watch missed"), std::string::npos) << process->log();
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
