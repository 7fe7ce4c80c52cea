// Voice typing with a real PulseAudio daemon and the real voice worker, key sounds through the
// real paplay, the key-sound mode in dconf, and emoji search over the packaged index.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

namespace fs = std::filesystem;

constexpr const char* busName = "org.zell.QiroKeyboard1";
constexpr const char* objectPath = "/org/zell/QiroKeyboard1";

// "hello world" spoken by espeak-ng, as raw 16 kHz mono s16le.
std::string spokenHelloWorld(const std::string& directory) {
  const std::string wav = directory + "/speech.wav", raw = directory + "/speech.pcm";
  for (const processSpec& step :
       {processSpec{.path = "/usr/bin/espeak-ng", .args = {"-v", "en-us", "-w", wav, "hello world"}},
        processSpec{.path = "/usr/bin/sox",
                    .args = {wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw}}}) {
    auto run = runProcess(context::background(), step);
    if (!run || !run->status.success()) return {};
  }
  return readTextFile(raw);
}

class VoiceAndSoundsOverTheBus : public ::testing::Test {
 protected:
  void startService() {
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }

  callReply call(const std::string& method, GVariant* args = nullptr) {
    return client->call(busName, objectPath, busName, method, args);
  }

  // Starts PulseAudio for the service; false (the test then skips) when it cannot run here.
  bool startPulse() {
    auto started = harness.startPulseAudio();
    if (!started) {
      skipReason = "PulseAudio cannot start on this machine: " + started.error().message();
      return false;
    }
    pulse = std::move(*started);
    return true;
  }

  // Writes audio into the daemon's pipe source, as a microphone would deliver it.
  void speak(const std::string& audio) {
    const int fd = ::open(pulse->sourceFifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t done = 0;
    while (done < audio.size()) {
      const ssize_t n = ::write(fd, audio.data() + done, audio.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // The recording directory holds no recording or snapshot once an operation is over.
  void expectNoAudioFiles() {
    const std::string voice = harness.dataDirectory() + "/voice";
    if (!fs::exists(voice)) return;
    for (const auto& entry : fs::directory_iterator(voice)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  serviceHarness harness;
  std::unique_ptr<pulseServer> pulse;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
  std::string skipReason;
};

TEST_F(VoiceAndSoundsOverTheBus, DictationEndsAfterTrailingSilenceWithTheWorkersText) {
  if (!startPulse()) GTEST_SKIP() << skipReason;
  tempDirectory scratch;
  const std::string speech = spokenHelloWorld(scratch.path());
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox render the test speech";
  harness.installVoice(/*phrases=*/true);
  startService();

  callReply status = call("VoiceStatus");
  ASSERT_TRUE(status.ok()) << status.message;
  auto parsed = nlohmann::json::parse(status.str());
  EXPECT_EQ(parsed["available"], true) << status.str();
  EXPECT_EQ(parsed["source"], pulseServer::sourceName);
  EXPECT_EQ(parsed["modelId"], "voice-multilingual-39");
  EXPECT_EQ(parsed["recording"], false);

  callReply started = call("StartVoiceInput", g_variant_new("(s)", ""));
  ASSERT_TRUE(started.ok()) << started.message;
  ASSERT_TRUE(started.boolean());
  EXPECT_FALSE(call("StartVoiceInput", g_variant_new("(s)", "")).boolean()) << "one recording at a time";
  EXPECT_EQ(nlohmann::json::parse(call("VoiceStatus").str())["recording"], true);

  // Speech, then 1.5 s of silence: past the 1 s limit of the automatic mode.
  speak(speech + std::string(48000, '\0'));
  nlohmann::json update;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    callReply polled = call("VoiceInputUpdate", g_variant_new("(si)", "EN,DE", 1000));
    ASSERT_TRUE(polled.ok()) << polled.message;
    update = nlohmann::json::parse(polled.str());
    if (!update["recording"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(update["final"], true) << update.dump();
  EXPECT_EQ(update["text"], "hello world") << update.dump();
  EXPECT_EQ(update["speech_detected"], true);
  EXPECT_GE(update["trailing_silence_ms"].get<int>(), 1000);
  expectNoAudioFiles();
  EXPECT_EQ(nlohmann::json::parse(call("VoiceStatus").str())["recording"], false);
}

TEST_F(VoiceAndSoundsOverTheBus, StopTranscribesAndCancelKillsARunningWorker) {
  if (!startPulse()) GTEST_SKIP() << skipReason;
  harness.installVoice(/*phrases=*/true);
  // A worker that hangs, recording its process id, in place of the real one (the link to the
  // built worker is replaced, not written through).
  const std::string pidFile = harness.home() + "/worker.pid";
  harness.writeStandIn("/usr/libexec/qiro-keyboard-voice", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 300\n");
  startService();

  ASSERT_TRUE(call("StartVoiceInput", g_variant_new("(s)", "")).boolean());
  speak(std::string(32000, '\x40'));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  callReply stopped;
  std::thread stopper([&] {
    auto own = testClient::connect(harness.busAddress());
    ASSERT_TRUE(own);
    stopped = (*own)->call(busName, objectPath, busName, "StopVoiceInput", g_variant_new("(s)", "EN"));
  });
  // Whatever ends the test, the stop's thread is joined (after a cancel, so that it does not
  // wait for the hanging worker): a thread left running would abort the test program and leave
  // the service and its daemons behind.
  struct stopperJoin {
    std::thread& thread;
    std::function<void()> cancel;
    ~stopperJoin() {
      if (!thread.joinable()) return;
      cancel();
      thread.join();
    }
  } joinStopper{stopper, [this] { call("CancelVoiceInput"); }};
  // The file exists from the moment the shell opens it; its number follows in one write.
  ASSERT_TRUE(eventually([&] { return fs::exists(pidFile) && !readTextFile(pidFile).empty(); }))
      << "the worker was started";
  const pid_t worker = std::stoi(readTextFile(pidFile));
  EXPECT_TRUE(nlohmann::json::parse(call("VoiceStatus").str())["transcribing"].get<bool>());

  callReply cancelled = call("CancelVoiceInput");
  ASSERT_TRUE(cancelled.ok()) << cancelled.message;
  EXPECT_TRUE(cancelled.boolean());
  stopper.join();
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message, "voice transcription failed");
  // Killed, not left running.
  EXPECT_TRUE(eventually([&] { return ::kill(worker, 0) != 0; }, std::chrono::seconds(2)));
  expectNoAudioFiles();
  EXPECT_FALSE(call("CancelVoiceInput").boolean()) << "nothing left to cancel";
}

TEST_F(VoiceAndSoundsOverTheBus, KeySoundPlaysOnTheNullSinkAndTheModeIsStored) {
  if (!startPulse()) GTEST_SKIP() << skipReason;
  harness.installSettings();
  harness.installKeySounds();
  // The real player, with its exit status and arguments recorded.
  const std::string played = harness.home() + "/paplay.log";
  fs::remove(harness.systemRoot() + "/usr/bin/paplay");
  harness.writeStandIn("/usr/bin/paplay",
                       "#!/bin/sh\n/usr/bin/paplay \"$@\"\necho \"$? $*\" >> '" + played + "'\n");
  startService();
  ASSERT_TRUE(client->watchSignal("KeySoundModeChanged"));

  callReply play = call("PlayKeySound", g_variant_new("(si)", "letter", 46));
  ASSERT_TRUE(play.ok()) << play.message;
  EXPECT_TRUE(play.boolean());
  EXPECT_FALSE(call("PlayKeySound", g_variant_new("(si)", "whistle", 50)).boolean());
  // The shell creates the file before it writes the line: wait for the whole line.
  eventually([&] { return fs::exists(played) && readTextFile(played).ends_with('\n'); });
  EXPECT_EQ(readTextFile(played), "0 --device=" + std::string(pulseServer::sinkName) + " " + harness.systemRoot() +
                                      "/usr/share/qiro-keyboard-sailfish/sounds/keyboard_letter-50.wav\n");

  // Unset: the older switches decide, and without a migration mark the mode follows the system.
  EXPECT_EQ(call("GetKeySoundMode").i32(), 2);
  callReply set = call("SetKeySoundMode", g_variant_new("(i)", 5));
  ASSERT_TRUE(set.ok()) << set.message;
  EXPECT_EQ(set.i32(), 2);
  auto signal = client->waitSignal("KeySoundModeChanged");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->i32(), 2);
  const std::string dir = "/sailfish/text_input/qiro_keyboard/";
  EXPECT_EQ(harness.dconf({"read", dir + "keySoundMode"}), "2");
  EXPECT_EQ(harness.dconf({"read", dir + "keySoundEnabled"}), "true");
  EXPECT_EQ(harness.dconf({"read", dir + "keySoundFollowSystem"}), "true");
  EXPECT_EQ(harness.dconf({"read", dir + "keySoundMigrationDone"}), "true");
  ASSERT_TRUE(call("SetKeySoundMode", g_variant_new("(i)", 0)).ok());
  EXPECT_EQ(call("GetKeySoundMode").i32(), 0);
  EXPECT_EQ(harness.dconf({"read", dir + "keySoundEnabled"}), "false");
  // Only the older switches: enabled without following the system is mode 1.
  harness.dconf({"reset", dir + "keySoundMode"});
  harness.dconf({"write", dir + "keySoundEnabled", "true"});
  harness.dconf({"write", dir + "keySoundFollowSystem", "false"});
  EXPECT_EQ(call("GetKeySoundMode").i32(), 1);
}

TEST_F(VoiceAndSoundsOverTheBus, EmojiSearchOverThePackagedIndex) {
  harness.installEmojiIndex();
  startService();
  callReply cats = call("SearchEmoji", g_variant_new("(ss)", "cat", "EN"));
  ASSERT_TRUE(cats.ok()) << cats.message;
  auto found = nlohmann::json::parse(cats.str());
  ASSERT_TRUE(found.is_array());
  EXPECT_NE(std::find(found.begin(), found.end(), "🐈"), found.end()) << cats.str();
  callReply none = call("SearchEmoji", g_variant_new("(ss)", "?!", "EN"));
  ASSERT_TRUE(none.ok()) << none.message;
  EXPECT_EQ(none.str(), "[]");
  callReply tooLong = call("SearchEmoji", g_variant_new("(ss)", std::string(129, 'a').c_str(), "EN"));
  EXPECT_EQ(tooLong.message, "emoji search query is too long");
  callReply all = call("SearchEmoji", g_variant_new("(ss)", "  ", "DE"));
  ASSERT_TRUE(all.ok()) << all.message;
  EXPECT_GT(nlohmann::json::parse(all.str()).size(), 1000u);
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
