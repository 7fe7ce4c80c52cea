// The whole service when a worker stops answering and when stop signals arrive during calls:
// the deadline replaces a frozen engine, shutdown does not wait for it, a second stop signal
// during shutdown changes nothing, and no worker outlives the service.

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";

namespace fs = std::filesystem;

// The process's state letter from /proc ("T" stopped, "Z" zombie), or 'X' when it is gone.
char processState(pid_t pid) {
  const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 'X';
}

// Whether pid reaches one of `states` within a minute (a guard only).
bool reachesState(pid_t pid, std::string_view states) {
  for (int i = 0; i < 6000; ++i) {
    if (states.find(processState(pid)) != std::string_view::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The children of `parent` running `program` (every child when it is empty).
std::set<pid_t> childrenOf(pid_t parent, const std::string& program = {}) {
  std::set<pid_t> out;
  const fs::path executable = program.empty() ? fs::path() : fs::canonical(program);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(pidText);
    const std::string stat = readTextFile("/proc/" + pidText + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's pid.
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    std::error_code ec;
    if (program.empty() || fs::read_symlink("/proc/" + pidText + "/exe", ec) == executable) out.insert(pid);
  }
  return out;
}

// The running dictionary engines started by the process `parent`.
std::set<pid_t> enginesOf(pid_t parent) { return childrenOf(parent, QIRO_ENGINE_BINARY); }

class ServiceLiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installEngine();
    // A key store that is slow (five seconds) once the test asks for it, and has no key.
    harness.writeStandIn("/usr/libexec/qiro-keyboard-keyring",
                         "#!/bin/sh\n"
                         "if [ -e \"$0.slow\" ]; then : > \"$0.running\"; sleep 5; fi\n"
                         "exit 1\n");
    keyring = harness.systemRoot() + "/usr/libexec/qiro-keyboard-keyring";
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected) << connected.error().message();
    client = std::move(*connected);
  }

  callReply analyze(testClient& c, const char* word) {
    return c.call(name, path, name, "AnalyzeContext",
                  g_variant_new("(sssiibbb)", "en", word, "", 5, 1, TRUE, TRUE, TRUE), 2min);
  }

  // Starts the engine with a first request and returns its pid.
  pid_t runningEngine() {
    const callReply first = analyze(*client, "thw");
    EXPECT_TRUE(first.ok()) << first.message;
    const auto engines = enginesOf(service->pid());
    EXPECT_EQ(engines.size(), 1u);
    return engines.empty() ? 0 : *engines.begin();
  }

  // Waits for the service to end; its exit status must be 0.
  void expectCleanExit() {
    const auto status = service->waitExit(1min);
    ASSERT_TRUE(status.has_value()) << service->log();
    ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status) << "\n" << service->log();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << service->log();
  }

  serviceHarness harness;
  std::string keyring;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(ServiceLiveness, FrozenEngineIsReplacedAtItsDeadlineAndDoesNotHoldUpShutdown) {
  const pid_t frozen = runningEngine();
  ASSERT_GT(frozen, 0);
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(reachesState(frozen, "T"));

  // The keystroke waits for the engine's reply deadline; then a new engine answers it.
  const callReply answered = analyze(*client, "thw");
  ASSERT_TRUE(answered.ok()) << answered.message;
  EXPECT_EQ(nlohmann::json::parse(answered.str())["correction"], "the");
  EXPECT_TRUE(reachesState(frozen, "ZX"));
  const auto replacements = enginesOf(service->pid());
  ASSERT_EQ(replacements.size(), 1u);
  const pid_t second = *replacements.begin();
  EXPECT_NE(second, frozen);
  EXPECT_NE(service->log().find("dictionary engine did not answer within 5000 ms"), std::string::npos)
      << service->log();

  // Freeze the new engine with keystrokes waiting for it, then stop the service.
  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  ASSERT_TRUE(reachesState(second, "T"));
  std::vector<std::future<callReply>> keystrokes;
  for (const char* word : {"thw", "helo", "wrld"}) {
    keystrokes.push_back(std::async(std::launch::async, [this, word] {
      auto own = testClient::connect(harness.busAddress());
      return own ? analyze(**own, word) : callReply{};
    }));
  }
  service->signal(SIGTERM);
  expectCleanExit();
  for (auto& k : keystrokes) k.wait();
  EXPECT_TRUE(reachesState(second, "ZX"));
  EXPECT_TRUE(enginesOf(service->pid()).empty());
}

TEST_F(ServiceLiveness, NoWorkerOutlivesTheServiceAfterAStopSignal) {
  harness.installPredictionAndSwipe();
  ASSERT_GT(runningEngine(), 0);
  const callReply next =
      client->call(name, path, name, "NextWords", g_variant_new("(ssibb)", "en", "thank", 5, FALSE, TRUE));
  ASSERT_TRUE(next.ok()) << next.message;
  const callReply swipe = client->call(
      name, path, name, "SwipeSuggestions",
      g_variant_new("(ssssib)", "en", "hgfdsertyuiolo", "30,10,10,10,10,40,10,10,10,10,10,40,10,60", "", 5, FALSE));
  ASSERT_TRUE(swipe.ok()) << swipe.message;
  const std::set<pid_t> workers = childrenOf(service->pid());
  EXPECT_EQ(childrenOf(service->pid(), QIRO_PREDICTION_BINARY).size(), 1u);
  EXPECT_EQ(childrenOf(service->pid(), QIRO_SWIPE_BINARY).size(), 1u);
  EXPECT_EQ(enginesOf(service->pid()).size(), 1u);

  service->signal(SIGTERM);
  expectCleanExit();
  for (pid_t worker : workers) EXPECT_TRUE(reachesState(worker, "ZX")) << worker;
}

TEST_F(ServiceLiveness, SecondStopSignalDuringShutdownChangesNothing) {
  const pid_t engine = runningEngine();
  ASSERT_GT(engine, 0);

  // A call that holds shutdown for a while: the key store takes five seconds to fail.
  writeTextFile(keyring + ".slow", "");
  auto slow = std::async(std::launch::async, [this] {
    auto own = testClient::connect(harness.busAddress());
    return own ? (*own)->call(name, path, name, "InitializeLearnedEncryption", nullptr, 2min) : callReply{};
  });
  for (int i = 0; i < 6000 && !fs::exists(keyring + ".running"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(keyring + ".running"));

  service->signal(SIGTERM);
  // The name goes with the bus connection, the last shutdown step; the service then waits for
  // the key store call. That is when the second signal arrives.
  for (int i = 0; i < 6000 && harness.nameHasOwner(name); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(harness.nameHasOwner(name));
  ASSERT_NE(processState(service->pid()), 'Z') << "the shutdown ended before the second signal";
  service->signal(SIGTERM);

  expectCleanExit();
  slow.wait();
  EXPECT_TRUE(reachesState(engine, "ZX"));
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
