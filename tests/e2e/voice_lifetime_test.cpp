// Nothing of a dictation is left running or behind: not when its client leaves the bus, not when
// the service is killed, and not on the next start after such a kill.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* busName = "org.zell.QiroKeyboard1";
constexpr const char* objectPath = "/org/zell/QiroKeyboard1";

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (!stat || text.empty()) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class VoiceLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    // A microphone that is always there, and a recorder that says who it is and then records
    // until it is stopped.
    harness.writeStandIn("/usr/bin/pactl", "#!/bin/sh\nprintf '1\\tsource.primary_input\\tmodule\\n'\n");
    harness.writeStandIn("/usr/bin/parec", "#!/bin/sh\necho $$ > '" + recorderPidFile + "'\nexec sleep 300\n");
    harness.installVoice(/*phrases=*/true);
  }

  void TearDown() override {
    // A recorder the service failed to end is ours to end: it was started for this test.
    if (recorder > 0 && !processEnded(recorder)) ::kill(recorder, SIGKILL);
  }

  void startService() {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }

  callReply call(const std::string& method, GVariant* args = nullptr) {
    return client->call(busName, objectPath, busName, method, args);
  }

  bool recording() { return nlohmann::json::parse(call("VoiceStatus").str())["recording"].get<bool>(); }

  // Starts a dictation from `from` and returns once the recorder runs.
  void startDictation(testClient& from) {
    ::unlink(recorderPidFile.c_str());
    callReply started = from.call(busName, objectPath, busName, "StartVoiceInput", g_variant_new("(s)", ""));
    ASSERT_TRUE(started.ok()) << started.message;
    ASSERT_TRUE(started.boolean());
    ASSERT_TRUE(eventually([&] { return !readTextFile(recorderPidFile).empty(); }));
    recorder = std::stoi(readTextFile(recorderPidFile));
  }

  std::vector<std::string> voiceFiles() const {
    std::vector<std::string> names;
    const std::string voice = harness.dataDirectory() + "/voice";
    if (!fs::exists(voice)) return names;
    for (const auto& entry : fs::directory_iterator(voice)) names.push_back(entry.path().filename());
    return names;
  }

  serviceHarness harness;
  const std::string recorderPidFile = harness.home() + "/parec.pid";
  pid_t recorder = -1;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(VoiceLifetime, DictationEndsWhenItsClientLeavesTheBus) {
  startService();
  auto keyboard = testClient::connect(harness.busAddress());
  ASSERT_TRUE(keyboard);
  startDictation(**keyboard);
  ASSERT_TRUE(recording());
  ASSERT_EQ(voiceFiles().size(), 1u);

  // The keyboard goes away mid-dictation; nobody polls, stops or cancels.
  keyboard->reset();
  EXPECT_TRUE(eventually([&] { return processEnded(recorder); }, 20s)) << "the recorder still runs";
  EXPECT_FALSE(recording());
  EXPECT_TRUE(voiceFiles().empty());

  // Voice input is free for the next client.
  startDictation(*client);
  EXPECT_TRUE(call("CancelVoiceInput").boolean());
}

TEST_F(VoiceLifetime, KilledServiceLeavesNoRecorderAndTheNextStartClearsWhatItLeft) {
  startService();
  startDictation(*client);
  ASSERT_EQ(voiceFiles().size(), 1u);
  const std::string recordingFile = voiceFiles()[0];

  service->signal(SIGKILL);
  ASSERT_TRUE(service->waitExit(20s).has_value());
  EXPECT_TRUE(eventually([&] { return processEnded(recorder); }, 20s)) << "the recorder outlived the service";

  // What a killed run leaves: its recording, a preview, and the private directory of a
  // conversion session with learned words in it. A session of another running service holds
  // its directory and keeps it.
  const std::string voice = harness.dataDirectory() + "/voice";
  writeTextFile(voice + "/voice-preview-0011223344556677.pcm", "preview");
  writeTextFile(voice + "/notes.txt", "not a recording");
  std::string stale = "/dev/shm/qiro-conversion-XXXXXX";
  ASSERT_NE(::mkdtemp(stale.data()), nullptr);
  writeTextFile(stale + "/build/luna_pinyin.userdb.txt", "learned words");
  std::string held = "/dev/shm/qiro-conversion-XXXXXX";
  ASSERT_NE(::mkdtemp(held.data()), nullptr);
  const int heldLock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(heldLock, 0);
  ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);

  client.reset();
  startService();
  EXPECT_TRUE(eventually([&] { return !fs::exists(voice + "/" + recordingFile); }, 20s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }, 20s)) << stale;
  EXPECT_EQ(voiceFiles(), std::vector<std::string>{"notes.txt"});
  EXPECT_TRUE(fs::exists(held)) << "a directory a running session holds";
  ::close(heldLock);
  fs::remove_all(held);
  fs::remove_all(stale);
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
