/*
 * Checks the audio analysis, the language argument and the deadlines with tables of inputs, and
 * then drives whole voiceInput objects. Small shell scripts take the place of pactl, the recorder
 * and the worker, and report what they received through files in a temporary directory. A test
 * normally puts audio into the microphone file, starts a recording, waits for the recorder's pid
 * file, moves a hand-set clock and then polls, stops or cancels. The worker echoes its language
 * and byte count, so the returned text shows which audio was transcribed. Threads and background
 * work are synchronised by waiting for files or for status() to change, so the order of those
 * waits matters.
 */
#include "helper/voice/voice_input.h"

#include <sys/stat.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/base/files.h"
#include "helper/base/system_paths.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// Raw 16 kHz mono s16le audio: a 440 Hz tone at a tenth of full scale (root mean square about
// 0.07, far above the speech level) for speech parts, zeros for silence.
struct part {
  int millis;
  bool speech;
};

// One millisecond is 16 samples of two bytes, or 32 bytes, so {500, true} gives 16,000 bytes. The
// byte counts expected from the worker rest on this. The sample index n runs on across the parts,
// so the tone depends on the position in the whole recording.
std::string pcm(std::initializer_list<part> parts) {
  std::string out;
  size_t n = 0;
  for (const part& p : parts) {
    const size_t samples = static_cast<size_t>(p.millis) * 16;
    for (size_t i = 0; i < samples; ++i, ++n) {
      int16_t v = 0;
      if (p.speech) {
        // 3276.8 is a tenth of 32,768, so the rounded peak of 3,277 fits easily into 16 bits.
        v = static_cast<int16_t>(std::lround(3276.8 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / 16000.0)));
      }
      // The low byte goes first, as s16le requires. The cast to unsigned comes before the shift so
      // that a negative sample keeps its bit pattern: -212 is 0xff2c and is written as 0x2c, 0xff.
      out.push_back(static_cast<char>(static_cast<uint16_t>(v) & 0xff));
      out.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    }
  }
  return out;
}

// frames of 1,600 samples of one constant value.
std::string constantFrames(int16_t value, size_t frames) {
  std::string out;
  for (size_t i = 0; i < frames * 1600; ++i) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(value) & 0xff));
    out.push_back(static_cast<char>(static_cast<uint16_t>(value) >> 8));
  }
  return out;
}

TEST(voiceActivityAnalysis, framesLevelsAndDurations) {
  struct row {
    const char* name;
    std::string audio;
    voiceActivity want;
  };
  // Trailing silence stays 0 until speech has been detected, which is why 100 ms of tone followed
  // by 900 ms of silence expects 0 and not 900. The two speech frames need not be adjacent. In the
  // last row, 1,600 + 1,584 samples make 199 ms, but the tone lies wholly in the partial frame and
  // so does not count as speech.
  const std::vector<row> rows = {
      {"empty", "", {false, 0, 0}},
      {"one odd byte", "\x7f", {false, 0, 0}},
      {"speech then 1200 ms of silence", pcm({{500, true}, {1200, false}}), {true, 1700, 1200}},
      {"silence then speech to the end", pcm({{700, false}, {300, true}}), {true, 1000, 0}},
      {"a single speech frame is not speech", pcm({{100, true}, {900, false}}), {false, 1000, 0}},
      {"two speech frames apart", pcm({{100, true}, {500, false}, {100, true}, {300, false}}), {true, 1000, 300}},
      // 213/32768 is just above 0.0065, 212/32768 just below.
      {"at the speech level", constantFrames(213, 3), {true, 300, 0}},
      {"below the speech level", constantFrames(-212, 3), {false, 300, 0}},
      {"negative samples count", constantFrames(-213, 2), {true, 200, 0}},
      // 1,601 samples: the partial frame is not analysed but counts for the duration (100.06 ms).
      {"partial last frame", constantFrames(0, 1) + std::string(2, '\0') + "x", {false, 100, 0}},
      {"speech in the partial frame only", constantFrames(0, 1) + pcm({{99, true}}), {false, 199, 0}},
  };
  for (const row& r : rows) {
    const voiceActivity got = analyzeVoiceActivity(r.audio);
    EXPECT_EQ(got.speechDetected, r.want.speechDetected) << r.name;
    EXPECT_EQ(got.durationMillis, r.want.durationMillis) << r.name;
    EXPECT_EQ(got.trailingSilenceMillis, r.want.trailingSilenceMillis) << r.name;
  }
}

TEST(voiceLanguages, workerArgument) {
  struct row {
    const char* languages;
    bool englishOnly;
    const char* want;
  };
  // Variants of a language collapse to one code at the place of the first: FR_CA, nb, DE, FR,
  // SR_LATN, SR gives fr, no, de, sr, with the second FR and the second SR dropped. Case and
  // surrounding spaces make no difference, and unknown names vanish without an error.
  const row rows[] = {
      {"DE,DE_CH", false, "de"},
      {"de, de_ch", false, "de"},
      {"DE,DE_CH", true, "en"},
      {"FR_CA, nb ,DE,FR,SR_LATN,SR", false, "fr,no,de,sr"},
      {"", false, "en"},
      {"xx,??", false, "en"},
      // Supported keyboard languages without a speech code are dropped.
      {"AF,EO,PT_BR", false, "pt"},
      {"AF", false, "en"},
      {"ES_419,EN_GB,NL_BE,TR", false, "es,en,nl,tr"},
      {"AR,FA,EL,RU,LV,LT,HU,HR,SL,RO,CS,PL,FI,DA,SV,IT_CH", false, "ar,fa,el,ru,lv,lt,hu,hr,sl,ro,cs,pl,fi,da,sv,it"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(voiceLanguageArgument(r.languages, r.englishOnly), r.want) << r.languages << " " << r.englishOnly;
  }
}

// Both base deadlines are checked at each tier because the increase is not one common factor: tier
// 74 turns 20 s into 45 s but 90 s into 150 s.
TEST(voiceDeadlines, sizeTiers) {
  EXPECT_EQ(voiceTranscriptionDeadline(39, 20s), 20s);
  EXPECT_EQ(voiceTranscriptionDeadline(39, 90s), 90s);
  EXPECT_EQ(voiceTranscriptionDeadline(74, 20s), 45s);
  EXPECT_EQ(voiceTranscriptionDeadline(74, 90s), 150s);
  EXPECT_EQ(voiceTranscriptionDeadline(244, 20s), 120s);
  EXPECT_EQ(voiceTranscriptionDeadline(244, 90s), 300s);
}

// A pactl that answers only "list short sources".
std::string pactlScript(const std::string& sources, int status = 0) {
  // The quoted 'EOF' keeps the shell from expanding anything in the source list. The list must end
  // with a newline or be empty, otherwise the closing EOF would not stand on a line of its own.
  // The list is printed before the exit status takes effect, so a failing pactl can still have
  // produced a usable-looking answer.
  return "#!/bin/sh\n[ \"$*\" = 'list short sources' ] || exit 3\ncat <<'EOF'\n" + sources + "EOF\nexit " +
         std::to_string(status) + "\n";
}

// The monitor comes first, so a choice that merely took the first line would fail.
const std::string phoneSources =
    "0\tsink.primary.monitor\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
    "1\tsource.primary_input\tmodule-droid-card.c\ts16le 1ch 16000Hz\tSUSPENDED\n";
// Each entry must be skipped, for a different reason: a monitor suffix, the same suffix in
// capitals, and a null source.
const std::string monitorSources =
    "0\tsink.primary.monitor\tmodule-droid-card.c\ts16le 2ch 48000Hz\tSUSPENDED\n"
    "1\tauto_null.MONITOR\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"
    "2\tsource.null\tmodule-null-source.c\ts16le 2ch 44100Hz\tIDLE\n";

// A system root with fake pactl, parec and worker programs, a voice model file, and a microphone
// file whose bytes the fake recorder writes as the recording.
class voiceInputTest : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in
  // declaration order. It is also destroyed last.
  tempDirectory dir{"qiro-voice"};
  const systemPaths system = systemPaths::forRoot(dir.path() + "/root");
  const std::string voiceDir = dir.path() + "/data/voice";
  const std::string worker = system.sibling("qiro-keyboard-voice");
  const std::string microphone = dir.path() + "/microphone.pcm";
  const std::string recorderArgs = dir.path() + "/parec-args";
  const std::string recorderPid = dir.path() + "/parec-pid";
  const std::string workerCalls = dir.path() + "/worker-calls";
  const std::string modelPath = dir.path() + "/content/voice/tiny_acft_q8_0.bin";

  // Atomic, like the clock below, because a voiceInput can read it on another thread while the
  // test body changes it.
  std::atomic<bool> modelInstalled{true};
  // Read each time the model callback runs, so a test can choose another model by changing the
  // pointer.
  const voiceModel* model = findVoiceModel("voice-multilingual-39");
  // Time stands still until a test moves it. A stop() without an advance therefore counts as
  // shorter than the 300 ms minimum, however much audio was recorded.
  std::atomic<int64_t> clockMillis{0};
  // Copied by settings(), so it has to be set before the voiceInput is built.
  std::optional<std::chrono::nanoseconds> deadlineOverride;

  void SetUp() override {
    writeExecutable(system.pactl, pactlScript(phoneSources));
    writeRecorder(false);
    // Prints the language argument and the size of the audio it was given.
    writeWorker("echo \"lang=$3 bytes=$(wc -c < \"$2\")\"\n");
    writeTextFile(modelPath, "model");
    writeTextFile(microphone, "");
  }

  // Writes its arguments, then the microphone file, then waits until it is interrupted (or
  // killed, when it ignores SIGINT).
  void writeRecorder(bool ignoreInterrupt) {
    // The pid is written after the audio has been copied to standard output, so the pid file tells
    // a test that the recording is complete. exec lets sleep keep that pid, so signals reach it
    // directly, and an ignored SIGINT stays ignored across exec.
    writeExecutable(system.parec, "#!/bin/sh\n" + std::string(ignoreInterrupt ? "trap '' INT\n" : "") +
                                      "printf '%s\\n' \"$@\" > " + recorderArgs + "\ncat " + microphone +
                                      "\necho $$ > " + recorderPid + "\nexec sleep 30\n");
  }

  // Every worker run logs the audio path it got, then runs body.
  void writeWorker(const std::string& body) {
    // The second argument is the audio path and the third the language. Appending gives one line
    // per run, which workerRuns() counts.
    writeExecutable(worker, "#!/bin/sh\necho \"$2\" >> " + workerCalls + "\n" + body);
  }

  voiceSettings settings() {
    voiceSettings s;
    s.voiceDirectory = voiceDir;
    s.pactl = system.pactl;
    s.parec = system.parec;
    s.worker = worker;
    // Evaluated at every use, so clearing modelInstalled also affects a voiceInput that already
    // exists. The captured fixture must outlive that object.
    s.model = [this] { return resolvedVoiceModelFile{*model, modelInstalled ? modelPath : ""}; };
    s.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMillis.load())); };
    s.deadlineOverride = deadlineOverride;
    return s;
  }

  static bool waitUntil(const std::function<bool()>& condition) {
    // Uses the real clock, not the test's, so a condition that never comes true fails after 30 s
    // instead of hanging.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Starts a recording of audio and waits until the recorder has written all of it.
  void startRecording(voiceInput& voice, const std::string& audio) {
    writeTextFile(microphone, audio);
    // A pid file left by an earlier recording would satisfy the wait below before the new recorder
    // had written its audio. The microphone file is filled before start() because the script
    // copies it as soon as it runs.
    fs::remove(recorderPid);
    auto started = voice.start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    ASSERT_TRUE(*started);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(recorderPid); }));
  }

  std::vector<std::string> voiceFiles() const {
    std::vector<std::string> names;
    // Iterating over a missing directory would throw, and the directory does not exist until a
    // recording has got as far as creating its file.
    if (!fs::exists(voiceDir)) return names;
    for (const auto& entry : fs::directory_iterator(voiceDir)) names.push_back(entry.path().filename());
    return names;
  }

  // The audio paths the worker was run with, one per run.
  std::vector<std::string> workerRuns() const {
    std::vector<std::string> runs;
    if (!fs::exists(workerCalls)) return runs;
    std::string text = readTextFile(workerCalls);
    // Each pass takes the text up to the next newline: "a\nb\n" yields "a" from 0 to 1 and "b"
    // from 2 to 3. A last line without a newline is left out.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      runs.push_back(text.substr(start, end - start));
    }
    return runs;
  }

  static nlohmann::json parsed(const result<std::string>& answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    // A failed answer becomes a null JSON value, so the test records the failure and goes on
    // instead of throwing in the parser.
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }
};

TEST_F(voiceInputTest, inputSourceChoice) {
  struct row {
    const char* name;
    std::string sources;
    int status;
    const char* want;
  };
  // Names are compared without regard to case, fields may be separated by tabs or runs of spaces,
  // and blank lines are passed over. In the third row the second source wins over the microphone
  // listed before it because of its name; in the fourth, a.Monitor is skipped and headset is the
  // first one left.
  const std::vector<row> rows = {
      {"primary input", phoneSources, 0, "source.primary_input"},
      {"monitors and the null source only", monitorSources, 0, ""},
      {"primary input wins over an earlier source",
       "0\talsa_input.usb-mic\tm\n1\t  alsa_input.PRIMARY_INPUT.x\tm\n2\tother\tm\n", 0, "alsa_input.PRIMARY_INPUT.x"},
      {"first remaining source", "0 a.Monitor m\n\n1    headset   m\n2\tsecond\tm\n", 0, "headset"},
      {"one field is not a source", "lonely\n  \n", 0, ""},
      {"a null source in the middle of a name", "0\tmy.source.null.x\tm\n1\tmic\tm\n", 0, "mic"},
      {"failing pactl", phoneSources, 1, ""},
  };
  for (const row& r : rows) {
    writeExecutable(system.pactl, pactlScript(r.sources, r.status));
    EXPECT_EQ(pulseAudioInputSource(system.pactl), r.want) << r.name;
  }
  writeTextFile(system.pactl, "");
  EXPECT_EQ(pulseAudioInputSource(system.pactl), "");
  EXPECT_EQ(pulseAudioInputSource(dir.path() + "/no-pactl"), "");
}

TEST_F(voiceInputTest, statusReportsAvailabilityAndModel) {
  voiceInput voice(settings());
  // Compared as text rather than parsed, which also fixes the order of the keys and the absence of
  // spaces.
  EXPECT_EQ(voice.status().value_or(""),
            R"({"available":true,"model":"Multilingual - Default, fastest","modelId":"voice-multilingual-39",)"
            R"("offline":true,"recording":false,"source":"source.primary_input","transcribing":false})");

  startRecording(voice, pcm({{200, false}}));
  EXPECT_EQ(parsed(voice.status())["recording"], true);
  EXPECT_TRUE(voice.cancel());

  writeExecutable(system.pactl, pactlScript(monitorSources));
  auto noSource = parsed(voice.status());
  EXPECT_EQ(noSource["available"], false);
  EXPECT_EQ(noSource["source"], "");
  // value_or(true) turns an error into true, so this passes just when start() succeeded and
  // answered false. The other refused starts are checked in the same way.
  EXPECT_EQ(voice.start().value_or(true), false);
  writeExecutable(system.pactl, pactlScript(phoneSources));

  // The default model resolved from an empty content root and share directory.
  voiceSettings missing = settings();
  const std::string contentRoot = dir.path() + "/empty-content";
  // The content root is the one variable that has a value and the setting lookup fails, so the
  // default model is chosen but its file is not found. The status must still name that model while
  // reporting it as unavailable.
  missing.model = [&] {
    return resolvedVoiceModel(
        [&](const char* name) { return std::string(name) == "QIRO_CONTENT_ROOT" ? contentRoot : std::string(); },
        [](const std::string&) -> result<std::string> { return fail("no setting"); }, system);
  };
  voiceInput withoutModel(missing);
  auto status = parsed(withoutModel.status());
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["modelId"], "voice-multilingual-39");
  EXPECT_EQ(status["model"], "Multilingual - Default, fastest");
  EXPECT_EQ(status["source"], "source.primary_input");
  EXPECT_EQ(withoutModel.start().value_or(true), false);
  EXPECT_TRUE(voiceFiles().empty());
}

TEST_F(voiceInputTest, startRecordsAndStopTranscribesTheWholeRecording) {
  voiceInput voice(settings());
  // 1,000 ms are 32,000 bytes; the extra byte makes 32,001 and shows later that the file is passed
  // on unaltered.
  startRecording(voice, pcm({{500, true}, {500, false}}) + "x");

  EXPECT_EQ(readTextFile(recorderArgs),
            "--device=source.primary_input\n--raw\n--format=s16le\n--rate=16000\n--channels=1\n"
            "--client-name=QIRO Keyboard\n--stream-name=Voice typing\n--property=media.role=phone\n");
  struct stat st{};
  ASSERT_EQ(::stat(voiceDir.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so the directory must have exactly owner
  // access and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const auto files = voiceFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("voice-") && files[0].ends_with(".pcm")) << files[0];
  ASSERT_EQ(::stat((voiceDir + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Busy while recording.
  EXPECT_EQ(voice.start().value_or(true), false);

  // Carries the recording past the 300 ms minimum, without which stop() would return "" and run no
  // worker.
  clockMillis += 1000;
  // The final transcription gets the recording file itself, odd byte included.
  EXPECT_EQ(voice.stop("DE,DE_CH").value_or("?"), "lang=de bytes=32001");
  ASSERT_EQ(workerRuns().size(), 1u);
  // The same file name as during the recording proves that no snapshot was made for the final
  // text.
  EXPECT_EQ(baseName(workerRuns()[0]), files[0]);
  EXPECT_TRUE(voiceFiles().empty());

  // The "?" fallback keeps an error apart from the empty text expected when nothing is being
  // recorded.
  EXPECT_EQ(voice.stop("EN").value_or("?"), "");
  auto idle = parsed(voice.update("EN", 1000));
  EXPECT_EQ(idle, nlohmann::json::parse(R"({"recording":false,"final":false,"text":"","speech_detected":false,)"
                                        R"("duration_ms":0,"trailing_silence_ms":0})"));
  EXPECT_FALSE(voice.cancel());
}

TEST_F(voiceInputTest, workerLanguageFollowsTheModelKind) {
  struct row {
    const char* modelId;
    const char* want;
  };
  // The same languages go to both models: the multilingual one gets the single code de, while the
  // English one gets en whatever the keyboard uses. 400 ms of audio are 12,800 bytes.
  for (const row r : {row{"voice-multilingual-74", "lang=de"}, row{"voice-english-39", "lang=en"}}) {
    model = findVoiceModel(r.modelId);
    voiceInput voice(settings());
    startRecording(voice, pcm({{400, true}}));
    clockMillis += 1000;
    EXPECT_EQ(voice.stop(" de ,DE_CH,de").value_or("?"), std::string(r.want) + " bytes=12800") << r.modelId;
  }
}

TEST_F(voiceInputTest, unavailablePartsStartNothing) {
  struct row {
    const char* name;
    std::function<void()> breakIt;
    bool statusAvailable = false;
  };
  const std::vector<row> rows = {
      {"no worker", [&] { fs::remove(worker); }},
      {"empty worker", [&] { writeTextFile(worker, ""); }},
      {"no recorder", [&] { fs::remove(system.parec); }},
      // The status asks only that the recorder exists; starting needs a program in it.
      {"empty recorder", [&] { writeTextFile(system.parec, ""); }, true},
      {"no model", [&] { modelInstalled = false; }},
      {"only monitor sources", [&] { writeExecutable(system.pactl, pactlScript(monitorSources)); }},
      {"no pactl", [&] { fs::remove(system.pactl); }},
  };
  for (const row& r : rows) {
    // Restores the scripts and files that the previous row broke. It does not touch
    // modelInstalled, which is therefore reset separately.
    SetUp();
    modelInstalled = true;
    r.breakIt();
    voiceInput voice(settings());
    EXPECT_EQ(voice.start().value_or(true), false) << r.name;
    EXPECT_EQ(parsed(voice.status())["available"], r.statusAvailable) << r.name;
    // A refused start must fail before it creates the voice directory. The rows share one path, so
    // a directory made by any of them would show here.
    EXPECT_FALSE(fs::exists(voiceDir)) << r.name;
  }
}

TEST_F(voiceInputTest, recorderThatCannotStartLeavesNoFile) {
  // The file has content, so the start goes ahead, but without execute permission it cannot be
  // run. Unlike in the test above, the directory has been created by then, and the recording file
  // in it must be removed again.
  writeTextFile(system.parec, "not a program");
  fs::permissions(system.parec, fs::perms::owner_read | fs::perms::owner_write);
  voiceInput voice(settings());
  EXPECT_EQ(voice.start().value_or(true), false);
  EXPECT_TRUE(fs::exists(voiceDir));
  EXPECT_TRUE(voiceFiles().empty());
  EXPECT_EQ(parsed(voice.status())["recording"], false);
}

TEST_F(voiceInputTest, pollsContinueOrEndTheUtterance) {
  // Hides the fixture's worker path inside this test.
  enum class worker { none, preview, final };
  struct row {
    const char* name;
    std::string audio;
    int32_t silenceMillis;
    bool recording;
    bool speech;
    int64_t duration;
    int64_t trailing;
    worker ran;
    // Milliseconds of audio times 32: 1,700 ms give 54,400 bytes.
    int64_t workerBytes;
  };
  // Durations come from the recorded audio, since the clock never moves here. Without speech there
  // is no preview and trailing silence stays 0. A poll looks at no more than 60 s: for 61 s of
  // silence in manual mode it reports 60,000 ms, yet the final worker gets all 1,952,000 bytes,
  // whereas the preview of a recording just as long is cut to 1,920,000 bytes.
  const std::vector<row> rows = {
      {"1200 ms of silence at a 1000 ms limit ends", pcm({{500, true}, {1200, false}}), 1000, false, true, 1700, 1200,
       worker::final, 54400},
      {"500 is raised to 800: 700 ms of silence continues", pcm({{500, true}, {700, false}}), 500, true, true, 1200,
       700, worker::preview, 38400},
      {"800 ms of silence reaches a raised limit of 500", pcm({{500, true}, {800, false}}), 500, false, true, 1300,
       800, worker::final, 41600},
      {"10000 is lowered to 3000", pcm({{500, true}, {3000, false}}), 10000, false, true, 3500, 3000, worker::final,
       112000},
      {"2900 ms of silence stays under 3000", pcm({{500, true}, {2900, false}}), 10000, true, true, 3400, 2900,
       worker::preview, 108800},
      {"0 is manual", pcm({{500, true}, {3200, false}}), 0, true, true, 3700, 3200, worker::preview, 118400},
      {"a negative limit is manual", pcm({{500, true}, {3200, false}}), -5, true, true, 3700, 3200, worker::preview,
       118400},
      {"no preview under 800 ms", pcm({{300, true}, {400, false}}), 1000, true, true, 700, 400, worker::none, 0},
      {"10 s without speech end the utterance", pcm({{10000, false}}), 1000, false, false, 10000, 0, worker::final,
       320000},
      {"9.9 s without speech continue", pcm({{9900, false}}), 1000, true, false, 9900, 0, worker::none, 0},
      {"30 s of speech end the utterance", pcm({{30000, true}}), 3000, false, true, 30000, 0, worker::final, 960000},
      {"manual mode ends after 60 s without speech; the whole recording is transcribed", pcm({{61000, false}}), 0,
       false, false, 60000, 0, worker::final, 1952000},
      {"manual mode continues past 60 s with speech; the preview holds 60 s",
       pcm({{500, true}, {60500, false}}) + "x", 0, true, true, 60000, 59500, worker::preview, 1920000},
  };
  // One object serves all rows, so each row also shows that a finished or cancelled utterance
  // leaves it ready for the next start.
  voiceInput voice(settings());
  for (const row& r : rows) {
    // Clears the log so that the runs counted below belong to this row.
    fs::remove(workerCalls);
    startRecording(voice, r.audio);
    auto answer = parsed(voice.update("DE,DE_CH", r.silenceMillis));
    EXPECT_EQ(answer["recording"], r.recording) << r.name;
    EXPECT_EQ(answer["final"], r.ran == worker::final) << r.name;
    EXPECT_EQ(answer["speech_detected"], r.speech) << r.name;
    EXPECT_EQ(answer["duration_ms"], r.duration) << r.name;
    EXPECT_EQ(answer["trailing_silence_ms"], r.trailing) << r.name;
    const auto runs = workerRuns();
    if (r.ran == worker::none) {
      EXPECT_EQ(answer["text"], "") << r.name;
      EXPECT_TRUE(runs.empty()) << r.name;
    } else {
      EXPECT_EQ(answer["text"], "lang=de bytes=" + std::to_string(r.workerBytes)) << r.name;
      ASSERT_EQ(runs.size(), 1u) << r.name;
      // A preview works on a snapshot with its own name prefix, while the final text is made from
      // the recording file itself.
      EXPECT_EQ(baseName(runs[0]).starts_with("voice-preview-"), r.ran == worker::preview) << r.name;
    }
    // The snapshot is gone; an ended utterance took its recording file along.
    EXPECT_EQ(voiceFiles().size(), r.recording ? 1u : 0u) << r.name;
    // Ends the recordings that the poll left running, without which the next row could not start
    // one.
    EXPECT_EQ(voice.cancel(), r.recording) << r.name;
    EXPECT_TRUE(voiceFiles().empty()) << r.name;
  }
}

TEST_F(voiceInputTest, stopUnder300MillisecondsRunsNoWorker) {
  voiceInput voice(settings());
  // Both rows hold 500 ms of audio, so the different results show that the minimum length is
  // measured by the clock and not by the file. At 299 ms the text is empty; at 300 ms all 16,000
  // bytes are transcribed.
  for (const auto& [elapsed, want] : {std::pair{299, ""}, std::pair{300, "lang=en bytes=16000"}}) {
    fs::remove(workerCalls);
    startRecording(voice, pcm({{500, true}}));
    clockMillis += elapsed;
    EXPECT_EQ(voice.stop("EN").value_or("?"), want) << elapsed;
    EXPECT_EQ(workerRuns().size(), std::string(want).empty() ? 0u : 1u) << elapsed;
    EXPECT_TRUE(voiceFiles().empty()) << elapsed;
  }
}

TEST_F(voiceInputTest, transcriptionFailures) {
  struct row {
    const char* name;
    std::string workerBody;
    result<std::string> want;
    bool modelInstalledAtStop = true;
    std::optional<std::chrono::nanoseconds> deadline = std::nullopt;
  };
  std::string accents;
  // Each é takes two bytes in UTF-8, so this text has 4,096 characters in 8,192 bytes. It is
  // accepted, which shows that the length limit counts characters.
  for (int i = 0; i < 4096; ++i) accents += "é";
  // printf pads an empty string with spaces, which tr or sed then turns into letters. The white
  // space printed ahead of the accented text must be neither counted nor returned. Text printed
  // before a non-zero exit is discarded in favour of the error.
  const std::vector<row> rows = {
      {"4,097 characters", "printf '%4097s' '' | tr ' ' 'a'\n", fail("voice transcription was too long")},
      {"4,096 characters with white space around them", "printf ' \\n\\t'; printf '%4096s' '' | sed 's/ /é/g'\n",
       accents},
      {"non-zero exit", "echo partial; exit 1\n", fail("voice transcription failed")},
      {"killed by a signal", "kill -9 $$\n", fail("voice transcription failed")},
      {"past the deadline", "exec sleep 30\n", fail("voice transcription timed out"), true, 300ms},
      {"model removed meanwhile", "echo never\n", fail("offline voice model is not installed"), false},
  };
  for (const row& r : rows) {
    writeWorker(r.workerBody);
    deadlineOverride = r.deadline;
    modelInstalled = true;
    voiceInput voice(settings());
    startRecording(voice, pcm({{500, true}}));
    // Changed after the recording has started, to show that stop() asks for the model again.
    modelInstalled = r.modelInstalledAtStop;
    clockMillis += 1000;
    const auto got = voice.stop("EN");
    // Fatal because the lines below read the value or the error of both results according to got
    // alone.
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.name;
    if (got) {
      EXPECT_EQ(*got, *r.want) << r.name;
    } else {
      EXPECT_EQ(got.error().message(), r.want.error().message()) << r.name;
    }
    // The recording is deleted after a failure too, so it cannot be transcribed a second time.
    EXPECT_TRUE(voiceFiles().empty()) << r.name;
    EXPECT_EQ(parsed(voice.status())["transcribing"], false) << r.name;
  }
}

TEST_F(voiceInputTest, cancelKillsTheRunningTranscription) {
  const std::string workerPid = dir.path() + "/worker-pid";
  writeWorker("echo $$ > " + workerPid + "\nexec sleep 30\n");
  voiceInput voice(settings());
  startRecording(voice, pcm({{500, true}}));
  clockMillis += 1000;
  result<std::string> stopped;
  // stop() blocks until the worker ends, so it needs a thread of its own. Its result is not read
  // until after the join.
  std::thread stopper([&] { stopped = voice.stop("EN"); });
  // The shell creates the file before echo fills it, so existence alone would not guarantee a
  // readable pid.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(workerPid) && !readTextFile(workerPid).empty(); }));
  EXPECT_EQ(parsed(voice.status())["transcribing"], true);
  EXPECT_EQ(voice.start().value_or(true), false);  // busy while transcribing

  EXPECT_TRUE(voice.cancel());
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  // The caller of stop() sees a cancelled transcription as an ordinary failure.
  EXPECT_EQ(stopped.error().message(), "voice transcription failed");
  const pid_t pid = std::stoi(readTextFile(workerPid));
  // Signal 0 merely tests whether the process exists. A child that has ended but has not been
  // reaped would still be found, so ESRCH shows that it was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(voiceFiles().empty());
  EXPECT_FALSE(voice.cancel());
}

TEST_F(voiceInputTest, cancelDiscardsTheRecording) {
  voiceInput voice(settings());
  startRecording(voice, pcm({{500, true}, {200, false}}));
  EXPECT_TRUE(voice.cancel());
  EXPECT_TRUE(voiceFiles().empty());
  EXPECT_EQ(parsed(voice.update("EN", 0))["recording"], false);
  EXPECT_EQ(voice.stop("EN").value_or("?"), "");
  EXPECT_TRUE(workerRuns().empty());
  // A new recording can start afterwards.
  startRecording(voice, pcm({{100, false}}));
  EXPECT_TRUE(voice.cancel());
}

// Whether the recorder of the latest recording has ended (our own child: reaped once it ended).
bool recorderEnded(const std::string& pidFile) {
  const pid_t pid = std::stoi(readTextFile(pidFile));
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST_F(voiceInputTest, recordingEndsWhenItsStarterLeavesTheBus) {
  voiceInput voice(settings());
  writeTextFile(microphone, pcm({{500, true}}));
  // Started directly because startRecording() passes no starter.
  ASSERT_TRUE(voice.start(":1.7").value_or(false));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(recorderPid); }));

  EXPECT_FALSE(voice.starterVanished(":1.8")) << "someone else left";
  // An empty name must not match, as it stands for a recording without a starter.
  EXPECT_FALSE(voice.starterVanished(""));
  EXPECT_EQ(parsed(voice.status())["recording"], true);

  EXPECT_TRUE(voice.starterVanished(":1.7"));
  // The recording is gone as soon as the call returns, but its recorder is ended on a separate
  // task, so the process and the file have to be waited for.
  EXPECT_EQ(parsed(voice.status())["recording"], false);
  ASSERT_TRUE(waitUntil([&] { return recorderEnded(recorderPid) && voiceFiles().empty(); }));
  EXPECT_FALSE(voice.starterVanished(":1.7"));
  EXPECT_EQ(voice.stop("EN").value_or("?"), "");
  EXPECT_TRUE(workerRuns().empty());
}

TEST_F(voiceInputTest, recordingNobodyPollsEndsAtItsLimit) {
  // The limits count on the test's clock; the task looks at it again at least this often.
  voiceSettings limited = settings();
  limited.limits = {.automatic = 300ms, .manual = 600ms, .unattended = 100ms};
  struct row {
    const char* name;
    int32_t pollSilence;  // -1: no poll
    int64_t pollAt;       // ms after the start
    int64_t stillRecordingAt;
    int64_t endsAt;
  };
  // Each end is the later of the mode's limit and the last poll plus 100 ms. A poll at 100 ms
  // gives 200, so the limits of 300 and 600 decide; a poll at 250 ms gives 350, which outlasts the
  // automatic limit of 300. The check one millisecond earlier pins the boundary from below.
  const std::vector<row> rows = {
      {"never polled: the manual limit", -1, 0, 599, 600},
      {"polled in manual mode", 0, 100, 599, 600},
      {"polled in automatic mode", 1000, 100, 299, 300},
      {"a poll just before the limit keeps it a little longer", 1000, 250, 349, 350},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    clockMillis = 0;
    voiceInput voice(limited);
    startRecording(voice, pcm({{200, false}}));
    // 0 is a real poll in manual mode, hence -1 for none.
    if (r.pollSilence >= 0) {
      clockMillis = r.pollAt;
      EXPECT_EQ(parsed(voice.update("EN", r.pollSilence))["recording"], true);
    }
    clockMillis = r.stillRecordingAt;
    // Nothing but the clock ends it, and the clock is short of the limit.
    EXPECT_EQ(parsed(voice.status())["recording"], true);
    clockMillis = r.endsAt;
    // Moving the clock does not itself end anything; the limit task has to notice the new time, so
    // this waits in real time.
    ASSERT_TRUE(waitUntil([&] { return parsed(voice.status())["recording"] == false; }));
    ASSERT_TRUE(waitUntil([&] { return recorderEnded(recorderPid) && voiceFiles().empty(); }));
    // A recording that ran into its limit unattended is discarded and not kept for a later stop().
    EXPECT_EQ(voice.stop("EN").value_or("?"), "");
  }
  EXPECT_TRUE(workerRuns().empty());
}

TEST_F(voiceInputTest, recorderIgnoringInterruptIsKilledAfterTwoSeconds) {
  writeRecorder(true);
  voiceInput voice(settings());
  startRecording(voice, pcm({{200, true}}));
  const pid_t pid = std::stoi(readTextFile(recorderPid));
  const auto before = std::chrono::steady_clock::now();
  // The clock has not moved, so the recording counts as too short and no worker runs, but the
  // recorder must still be ended first.
  EXPECT_EQ(voice.stop("EN").value_or("?"), "");
  // The recorder had its grace period before the kill.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);
  // stop() returns after the kill has taken effect, so no wait is needed here.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(voiceFiles().empty());
}

TEST_F(voiceInputTest, stopDuringAPreviewWaitsAndTakesTheRecording) {
  const std::string previewStarted = dir.path() + "/preview-started";
  const std::string release = dir.path() + "/release";
  // The path tells the two kinds of run apart. A preview announces itself and then waits for the
  // release file, which holds the poll in mid-transcription for as long as the test needs.
  writeWorker("case \"$2\" in\n*voice-preview-*) touch " + previewStarted + "\n  while [ ! -e " + release +
              " ]; do sleep 0.01; done\n  echo preview;;\n*) echo final;;\nesac\n");
  voiceInput voice(settings());
  startRecording(voice, pcm({{500, true}, {500, false}}));
  clockMillis += 1000;

  result<std::string> polled;
  // 500 ms of silence is below the 3,000 ms limit, so this poll makes a preview and does not end
  // the utterance.
  std::thread poller([&] { polled = voice.update("EN", 3000); });
  ASSERT_TRUE(waitUntil([&] { return fs::exists(previewStarted); }));
  result<std::string> stopped;
  std::thread stopper([&] { stopped = voice.stop("EN"); });
  // stop() takes the recording at once, although its own transcription must wait for the preview.
  // Releasing the preview before this point could let the poll finish first, and the overlap would
  // not be tested.
  ASSERT_TRUE(waitUntil([&] { return parsed(voice.status())["recording"] == false; }));
  writeTextFile(release, "");
  poller.join();
  stopper.join();

  auto answer = parsed(polled);
  // The poll finds its recording taken, so it drops the text "preview" and leaves the final text
  // to stop(). It still reports the 1,000 ms it had measured.
  EXPECT_EQ(answer["recording"], false);
  EXPECT_EQ(answer["final"], false);
  EXPECT_EQ(answer["text"], "");
  EXPECT_EQ(answer["duration_ms"], 1000);
  EXPECT_EQ(stopped.value_or("?"), "final");
  EXPECT_EQ(workerRuns().size(), 2u);
  EXPECT_TRUE(voiceFiles().empty());
}

}  // namespace
}  // namespace qiro
