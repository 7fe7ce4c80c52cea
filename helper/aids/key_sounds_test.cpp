/*
 * Checks the key-sound functions against tables of inputs, drives keySoundPlayer with shell
 * scripts in place of pactl and paplay, parses the generated .wav files, and last plays one
 * through the real programs on a PulseAudio server started for the test. Scripts and tests talk
 * through files in a temporary directory: a run leaves its arguments there, and a scripted player
 * keeps going until a release file for its pid appears. The cache's clock is a field of the
 * fixture, so expiry is tested without sleeping. Players run in the background, so tests wait with
 * eventually() before they read those files.
 */
#include "helper/aids/key_sounds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readTextFile;
using testing::eventually;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// A final newline adds no empty element: "a\nb\n" gives {"a", "b"} and "" gives nothing, so the
// size of the result is the number of lines logged.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(keySoundPath, StemsAndRoundedVolumes) {
  struct testCase {
    std::string kind;
    int32_t volume;
    std::optional<std::string> path;
  };
  // 14 is nearer to 10, 15 is halfway and goes up to 20; 94 and 95 part in the same way between 90
  // and 100. The INT32 limits hold the order of clamping first and rounding second, since adding 5
  // to INT32_MAX would overflow. Kinds match exactly, so "Letter" has no sound.
  const testCase cases[] = {
      {"letter", 14, "/s/keyboard_letter-10.wav"},
      {"letter", 15, "/s/keyboard_letter-20.wav"},
      {"letter", 0, "/s/keyboard_letter-10.wav"},
      {"letter", 250, "/s/keyboard_letter-100.wav"},
      {"letter", -40, "/s/keyboard_letter-10.wav"},
      {"letter", 94, "/s/keyboard_letter-90.wav"},
      {"letter", 95, "/s/keyboard_letter-100.wav"},
      {"option", INT32_MAX, "/s/keyboard_option-100.wav"},
      {"enter", INT32_MIN, "/s/pulldown_highlight-10.wav"},
      {"enter", 50, "/s/pulldown_highlight-50.wav"},
      {"Letter", 50, std::nullopt},
      {"space", 50, std::nullopt},
      {"", 50, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keySoundPath("/s", c.kind, c.volume), c.path) << c.kind << " " << c.volume;
  }
}

TEST(parsedKeySoundMode, TrimmedDecimalZeroToTwo) {
  // A {} on the right is an unset optional, not 0. One sign and leading zeros are accepted, so
  // "+1" is 1 and "02" is 2; a sign alone, a fraction, a hex prefix or a space between digits is
  // not. The long row of nines must be refused, not wrapped into the range.
  const std::map<std::string, std::optional<int32_t>> cases = {
      {"0", 0},   {"1", 1},  {" 2\n", 2},    {"+1", 1},         {"-0", 0},       {"02", 2},
      {"3", {}},  {"-1", {}}, {"", {}},      {" ", {}},         {"1.0", {}},     {"2x", {}},
      {"+", {}},  {"true", {}}, {"1 2", {}}, {"99999999999999999999", {}}, {"0x1", {}},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parsedKeySoundMode(text), mode) << "\"" << text << "\"";
}

TEST(choosePulseAudioOutputSink, Rules) {
  // pactl separates the fields with tabs.
  const std::string sinks =
      "0\tsink.null\tmodule-null-sink.c\ts16le 2ch 44100Hz\tRUNNING\n"
      "1\talsa_output.primary_output\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
      "2\tbluez_sink.headset\tmodule-bluez5-device.c\ts16le 2ch 44100Hz\tRUNNING\n"
      "3\tusb_sink\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tIDLE\n";
  struct testCase {
    std::string defaultSink;
    std::string list;
    std::string sink;
  };
  // With the list above, the running headset beats the suspended primary output, and "sink.null"
  // is passed over although it is running too. The short lists are separated by spaces, so fields
  // may be split at either kind of blank.
  const testCase cases[] = {
      {" alsa_output.speaker \n", sinks, "alsa_output.speaker"},
      {"sink.null", sinks, "bluez_sink.headset"},
      {"", sinks, "bluez_sink.headset"},
      // The last running sink.
      {"", "0 a m s RUNNING\n1 b m s RUNNING\n2 c m s IDLE\n", "b"},
      // A state only counts on lines of five fields or more; then the last primary output.
      {"", "0 first_primary_output m RUNNING\n1 x\n2 second.primary_output m s IDLE\n3 y m s IDLE", "second.primary_output"},
      // Else the first sink that is not the null sink.
      {"sink.null", "0 sink.null m s RUNNING\n\nlonely\n1 speaker m s IDLE\n2 other m s IDLE\n", "speaker"},
      {"sink.null", "0 sink.null m s RUNNING\n", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choosePulseAudioOutputSink(c.defaultSink, c.list), c.sink) << c.defaultSink << "|" << c.list;
  }
}

// A temporary directory with scripted stand-ins for pactl and paplay.
class keySoundFakes : public ::testing::Test {
 protected:
  // Declared before the paths below, which are built from it: members are initialised in the order
  // of their declaration.
  tempDirectory dir{"qiro-key-sounds"};
  const std::string pactl = dir.path() + "/pactl";
  const std::string paplay = dir.path() + "/paplay";
  const std::string state = dir.path() + "/state";
  // The time the player sees through settings(). It moves only when a test adds to it, so the age
  // of the cache is exact to the millisecond.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};

  // started() iterates this directory, which throws when it is missing, and the paplay script
  // stops at its cd without it.
  void SetUp() override { fs::create_directories(state); }

  // pactl: every run appends its arguments to pactl.log; "info" prints infoText and
  // "list short sinks" prints listText, after sleeping the given seconds.
  void writePactl(const std::string& infoText, const std::string& listText, const std::string& sleepInfo = "0",
                  const std::string& sleepList = "0") {
    // The script prints these files instead of holding the texts itself, so tabs and quotes in
    // them need no shell escaping. A second call replaces the texts but lets pactl.log grow.
    writeTextFile(dir.path() + "/info.txt", infoText);
    writeTextFile(dir.path() + "/list.txt", listText);
    // "$*" joins the arguments with spaces, so one run is one line of the log, such as "list short
    // sinks". It is written before the sleep, so a run cut short by the deadline is logged as
    // well.
    writeExecutable(pactl, "#!/bin/sh\n"
                           "echo \"$*\" >> '" + dir.path() + "/pactl.log'\n"
                           "case \"$1\" in\n"
                           "  info) sleep " + sleepInfo + "; cat '" + dir.path() + "/info.txt' ;;\n"
                           "  list) sleep " + sleepList + "; cat '" + dir.path() + "/list.txt' ;;\n"
                           "  *) exit 1 ;;\n"
                           "esac\n");
  }

  // paplay: writes its arguments to state/started.<pid>, then plays until state/release.<pid>
  // appears (or 30 seconds pass), and writes state/ended.<pid> when it ends by itself.
  void writePaplay() {
    // The arguments are renamed into place, so a started.<pid> file is complete as soon as it can
    // be seen. $$ is the pid of the script itself, which lets the tests check that very process
    // with running(). The loop ends after 1500 turns of 0.02 s, which is 30 s, so a player nobody
    // releases does not stay for good.
    writeExecutable(paplay, "#!/bin/sh\n"
                            "cd '" + state + "' || exit 1\n"
                            "printf '%s\\n' \"$@\" > started.$$.tmp && mv started.$$.tmp started.$$\n"
                            "i=0\n"
                            "while [ ! -e release.$$ ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done\n"
                            "touch ended.$$\n"
                            "echo noise; echo more noise >&2\n");
  }

  // The clock captures the fixture, so a player must not outlive it; the tests keep theirs as
  // locals of the test body, which go first.
  keySoundSettings settings() {
    return {.soundsDir = "/sounds", .pactl = pactl, .paplay = paplay, .now = [this] { return now; }};
  }

  // The pids of the players started so far, from their state/started.<pid> files.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(state)) {
      const std::string name = entry.path().filename().string();
      // "started." has eight characters, so substr(8) leaves the pid. A .tmp name is a file still
      // being written.
      if (name.starts_with("started.") && !name.ends_with(".tmp")) pids.push_back(std::stoi(name.substr(8)));
    }
    // Directory order is unspecified; sorting gives the same order on each call.
    std::sort(pids.begin(), pids.end());
    return pids;
  }
  std::vector<std::string> argumentsOf(pid_t pid) const {
    return splitLines(readTextFile(state + "/started." + std::to_string(pid)));
  }
  // A killed script never reaches its touch, so this file tells a natural end from a kill.
  bool endedByItself(pid_t pid) const { return fs::exists(state + "/ended." + std::to_string(pid)); }
  // The script only looks whether the file exists, so it can be empty.
  void release(pid_t pid) const { writeTextFile(state + "/release." + std::to_string(pid), ""); }
  std::vector<std::string> pactlRuns() const {
    const std::string log = dir.path() + "/pactl.log";
    // No log means that pactl has not run since the test began or since the test removed the log.
    return fs::exists(log) ? splitLines(readTextFile(log)) : std::vector<std::string>{};
  }
};

// Signal 0 delivers nothing and only checks the pid. An error other than ESRCH, such as EPERM,
// still means that the process exists. A child that has died but has not been waited for counts as
// running, so a false here also shows that it was reaped.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(keySoundFakes, FourPlayAtOnceTheFifthIsDroppedAndASlotComesBackWhenOneEnds) {
  writePactl("Server Name: pulseaudio\nDefault Sink: alsa_output.speaker\n", "");
  writePaplay();
  keySoundPlayer player(settings());

  // Must not cost a slot: the four calls after it all need one.
  EXPECT_FALSE(player.play("space", 50));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(player.play("letter", 14)) << i;
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
  EXPECT_FALSE(player.play("enter", 100));
  EXPECT_FALSE(player.play("option", 100));
  for (pid_t pid : started()) {
    EXPECT_EQ(argumentsOf(pid),
              (std::vector<std::string>{"--device=alsa_output.speaker", "/sounds/keyboard_letter-10.wav"}));
  }

  const std::vector<pid_t> firstFour = started();
  release(firstFour.front());
  // The slot returns only when the watching task has seen the exit, so play() is tried until it
  // succeeds. The first success ends the loop, so just one player is added. Volume 15 rounds up to
  // the 20 checked below.
  ASSERT_TRUE(eventually([&] { return player.play("enter", 15); }));
  ASSERT_TRUE(eventually([&] { return started().size() == 5; }));
  EXPECT_TRUE(endedByItself(firstFour.front()));
  for (pid_t pid : started()) {
    // Skips the first four, which leaves the one player started after the release.
    if (std::find(firstFour.begin(), firstFour.end(), pid) != firstFour.end()) continue;
    EXPECT_EQ(argumentsOf(pid).back(), "/sounds/pulldown_highlight-20.wav");
  }

  // Shutdown kills the players still running and waits for their tasks.
  player.close();
  EXPECT_FALSE(player.play("letter", 50));
  // No eventually() is needed here, as close() has already joined the tasks. Only the released
  // player may have an ended file; the other four were cut off in their loop.
  for (pid_t pid : started()) {
    EXPECT_FALSE(running(pid)) << pid;
    if (pid != firstFour.front()) {
      EXPECT_FALSE(endedByItself(pid)) << pid;
    }
  }
  // Nothing more was started: no refused call left a player behind.
  EXPECT_EQ(started().size(), 5u);
}

TEST_F(keySoundFakes, PlayersThatCannotStartGiveTheirSlotBack) {
  writePactl("Default Sink: speaker\n", "");
  keySoundPlayer player(settings());  // no paplay written
  // Six failures are more than the four slots. If a failed start kept its slot, none would be left
  // for the four calls that must succeed once paplay exists.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(player.play("letter", 50));
  writePaplay();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(player.play("letter", 50)) << i;
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
}

TEST_F(keySoundFakes, NoPactlMeansNoDeviceArgument) {
  writePaplay();
  keySoundPlayer player(settings());
  // The look-up gives "" as there is no pactl, and the device argument is then left out altogether
  // rather than passed as a bare "--device=". Volume 55 is halfway and rounds up to 60.
  ASSERT_TRUE(player.play("option", 55));
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  EXPECT_EQ(argumentsOf(started()[0]), std::vector<std::string>{"/sounds/keyboard_option-60.wav"});
}

TEST_F(keySoundFakes, ANullDefaultSinkPicksARunningSink) {
  writePactl("Default Sink: sink.null\n",
             "0\tsink.null\tmodule-null-sink.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
             "1\talsa_output.primary_output\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
             "2\tbluez_sink.headset\tmodule-bluez5-device.c\ts16le 2ch 44100Hz\tRUNNING\n");
  writePaplay();
  keySoundPlayer player(settings());
  ASSERT_TRUE(player.play("letter", 100));
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  EXPECT_EQ(argumentsOf(started()[0]),
            (std::vector<std::string>{"--device=bluez_sink.headset", "/sounds/keyboard_letter-100.wav"}));
  // The list is asked for only after "info" has named the null sink, so one sound costs two runs,
  // in this order.
  EXPECT_EQ(pactlRuns(), (std::vector<std::string>{"info", "list short sinks"}));
}

TEST_F(keySoundFakes, OutputSinkIsLookedUpAtMostOnceEveryTenSeconds) {
  writePactl("Default Sink: speaker\n", "");
  keySoundPlayer player(settings());
  EXPECT_EQ(player.outputSink(), "speaker");
  // From here on "speaker" can only come from the cache, since a new run would print "headset".
  writePactl("Default Sink: headset\n", "");
  // One millisecond short of the cache time. The next step makes the age exactly 10 s, which
  // already counts as expired.
  now += 9999ms;
  EXPECT_EQ(player.outputSink(), "speaker");
  EXPECT_EQ(pactlRuns().size(), 1u);
  now += 1ms;
  EXPECT_EQ(player.outputSink(), "headset");
  EXPECT_EQ(pactlRuns().size(), 2u);

  // An empty answer is kept as well.
  fs::remove(dir.path() + "/pactl.log");
  writePactl("Server Name: pulseaudio\n", "");
  // The last look-up was at the previous step, so its answer is now exactly 10 s old and is
  // dropped.
  now += 10s;
  EXPECT_EQ(player.outputSink(), "");
  EXPECT_EQ(pactlRuns(), (std::vector<std::string>{"info", "list short sinks"}));
  // Half the cache time later the empty answer still holds. If "" were taken for "not looked up",
  // two more runs would appear in the log.
  now += 5s;
  EXPECT_EQ(player.outputSink(), "");
  EXPECT_EQ(pactlRuns().size(), 2u);
}

TEST_F(keySoundFakes, PulseAudioOutputSinkLookUps) {
  // Missing, empty or a directory: pactl is not run.
  EXPECT_EQ(pulseAudioOutputSink(pactl), "");
  writeExecutable(pactl, "");
  EXPECT_EQ(pulseAudioOutputSink(pactl), "");
  EXPECT_EQ(pulseAudioOutputSink(dir.path()), "");

  // The first "Default Sink:" line, trimmed.
  writePactl("Server Name: x\n  Default Sink:  alsa_output.speaker  \nDefault Sink: later\n", "");
  EXPECT_EQ(pulseAudioOutputSink(pactl), "alsa_output.speaker");

  // A failing "info" falls back to the sink list; a failing list gives nothing.
  writeExecutable(pactl, "#!/bin/sh\n[ \"$1\" = list ] || exit 1\nprintf '0\\tspeaker\\tm\\ts\\tIDLE\\n'\n");
  EXPECT_EQ(pulseAudioOutputSink(pactl), "speaker");
  // The test in the last line sets the exit status, so "info" succeeds and the list run prints its
  // line but fails. Were that output used, its second field, "Sink:", would be taken for a device
  // name.
  writeExecutable(pactl, "#!/bin/sh\necho 'Default Sink: sink.null'\n[ \"$1\" = info ]\n");
  EXPECT_EQ(pulseAudioOutputSink(pactl), "");

  // Both runs share one 2-second deadline: each alone would fit in it.
  writePactl("Default Sink: sink.null\n", "0\tspeaker\tm\ts\tRUNNING\n", "1.2", "1.2");
  // 1.2 s and 1.2 s make 2.4 s, so the deadline passes during the second run and the running
  // speaker is never reported.
  EXPECT_EQ(pulseAudioOutputSink(pactl), "");
}

TEST(keySoundFiles, EveryGeneratedFileIsAValidWaveAndLouderVolumesArePeakier) {
  const std::string dir = QIRO_KEY_SOUNDS_DIR;
  std::map<std::string, std::string> loudest;  // stem -> data of volume 100
  for (const std::string kind : {"letter", "option", "enter"}) {
    // Starts again for each kind. Volumes rise from 10 to 100, so each file must have a strictly
    // higher peak than the one before.
    int previousPeak = 0;
    for (int32_t volume = 10; volume <= 100; volume += 10) {
      const auto path = keySoundPath(dir, kind, volume);
      ASSERT_TRUE(path.has_value());
      SCOPED_TRACE(*path);
      ASSERT_TRUE(fs::is_regular_file(*path));
      const std::string bytes = readTextFile(*path);
      // The header is 12 bytes of RIFF, 24 of the format chunk and 8 for the data chunk's name and
      // size, 44 in all. A shorter file stops the test here, since the reads below do not check
      // their offsets.
      ASSERT_GE(bytes.size(), 44u);
      // Little-endian, as WAV files are: the bytes 0x44 0xAC give 0xAC44, which is 44100. The
      // uint8_t casts keep a char of 0x80 or more from being sign-extended.
      auto u16 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
      };
      auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
      EXPECT_EQ(bytes.substr(0, 4), "RIFF");
      // The RIFF size leaves out the tag and the size field itself, 4 bytes each.
      EXPECT_EQ(u32(4), bytes.size() - 8);
      EXPECT_EQ(bytes.substr(8, 4), "WAVE");
      EXPECT_EQ(bytes.substr(12, 4), "fmt ");
      EXPECT_EQ(u32(16), 16u);
      EXPECT_EQ(u16(20), 1u);  // PCM
      EXPECT_EQ(u16(22), 1u);  // mono
      const uint32_t rate = u32(24);
      EXPECT_TRUE(rate == 44100 || rate == 48000) << rate;
      // Bytes per second, then bytes per frame: one channel of 2 bytes, so 88200 at 44100 Hz.
      EXPECT_EQ(u32(28), rate * 2);
      EXPECT_EQ(u16(32), 2u);
      EXPECT_EQ(u16(34), 16u);
      EXPECT_EQ(bytes.substr(36, 4), "data");
      const uint32_t dataBytes = u32(40);
      // The data chunk must reach the end of the file, with no other chunk after it.
      ASSERT_EQ(dataBytes, bytes.size() - 44);
      ASSERT_EQ(dataBytes % 2, 0u);
      const size_t count = dataBytes / 2;
      // A short click: between 10 and 200 ms.
      EXPECT_GE(count, rate / 100);
      // At 44100 Hz the two limits are 441 and 8820 samples.
      EXPECT_LE(count, rate / 5);
      std::vector<int> pcm(count);
      // The cast restores the sign, so 0xFFFF becomes -1. Samples are kept as int because the
      // absolute value of -32768 does not fit 16 bits.
      for (size_t i = 0; i < count; ++i) pcm[i] = static_cast<int16_t>(u16(44 + 2 * i));
      int peak = 0;
      for (int s : pcm) peak = std::max(peak, std::abs(s));
      EXPECT_GT(peak, previousPeak);
      previousPeak = peak;
      // Faded in and out: no jump from or to silence.
      EXPECT_LE(std::abs(pcm.front()), 100);
      EXPECT_LE(std::abs(pcm.back()), 100);
      if (volume == 100) loudest[kind] = bytes.substr(44);
    }
    EXPECT_GT(previousPeak, 16000);  // full volume is loud
  }
  EXPECT_NE(loudest["letter"], loudest["option"]);
  EXPECT_NE(loudest["letter"], loudest["enter"]);
  EXPECT_NE(loudest["option"], loudest["enter"]);
}

TEST(keySoundPlayback, PlaysAGeneratedSoundThroughPaplayOnANullSink) {
  for (const char* program : {"/usr/bin/pactl", "/usr/bin/paplay"}) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed (pulseaudio-utils)";
  }
  tempDirectory dir{"qiro-pulse"};
  auto daemon = testing::pulseServer::start(dir.path());
  if (!daemon) GTEST_SKIP() << "PulseAudio cannot start here: " << daemon.error().message();
  // Set before the player exists, so that the pactl and paplay it runs find the test's server
  // through the environment.
  for (const auto& [name, value] : (*daemon)->clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);

  // The real paplay, run by the player with the player's arguments; the wrapper keeps its status.
  const std::string status = dir.path() + "/paplay-status";
  const std::string paplay = dir.path() + "/paplay";
  // The status file is renamed into place last, so once it exists paplay has exited and the
  // arguments file is complete too.
  writeExecutable(paplay, "#!/bin/sh\n"
                          "echo \"$*\" > '" + status + ".args'\n"
                          "/usr/bin/paplay \"$@\"\n"
                          "echo $? > '" + status + ".tmp' && mv '" + status + ".tmp' '" + status + "'\n");
  {
    keySoundPlayer player({.soundsDir = QIRO_KEY_SOUNDS_DIR, .pactl = "/usr/bin/pactl", .paplay = paplay});
    EXPECT_EQ(player.outputSink(), testing::pulseServer::sinkName);
    ASSERT_TRUE(player.play("enter", 70));
    EXPECT_TRUE(eventually([&] { return fs::exists(status); }));
  }
  for (const auto& entry : (*daemon)->clientEnvironment()) ::unsetenv(entry.first.c_str());
  EXPECT_EQ(readTextFile(status + ".args"),
            "--device=" + std::string(testing::pulseServer::sinkName) + " " + std::string(QIRO_KEY_SOUNDS_DIR) + "/pulldown_highlight-70.wav\n");
  // Status 0 means that paplay itself reported success, not just that it was started.
  EXPECT_EQ(readTextFile(status), "0\n");
}

}  // namespace
}  // namespace qiro
