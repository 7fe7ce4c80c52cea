// The built qiro-keyboard-voice program: speech rendered with espeak-ng and resampled with sox to
// the raw recording format, transcribed with the phrase grammar; silence, empty and odd-sized
// recordings; and the ways its command line, model and audio can be wrong.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro::voice {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string program = QIRO_VOICE_PATH;
const fs::path models = QIRO_VOICE_MODELS;
const fs::path phrases = models / "phrases.voice";
const fs::path english = models / "english.voice";
const std::string espeak = "/usr/bin/espeak-ng";
const std::string sox = "/usr/bin/sox";

// Runs the program to its end, for at most two minutes. A program that could not be run throws,
// which fails the calling test; a non-zero exit is an ordinary result for the test to judge.
processResult run(const std::vector<std::string>& args) {
  processSpec command{.path = program, .args = args};
  auto result = runProcess(context::background().withTimeout(std::chrono::minutes(2)), command);
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A string literal's bytes, NULs included.
template <size_t n>
std::string bytes(const char (&literal)[n]) {
  // The array length counts the literal's terminating NUL, which is left out. Passing such a
  // literal straight to writeFile would instead cut it at its first NUL.
  return std::string(literal, n - 1);
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class VoiceWorker : public ::testing::Test {
 protected:
  // One folder serves the whole suite, so that the recording made by speech() can outlive a single
  // test. The tests share it and therefore use different file names.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qiro-voice-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = new fs::path(pattern);
  }
  static void TearDownTestSuite() {
    // With the error code, a failed clean-up does not throw.
    std::error_code ec;
    fs::remove_all(*dir, ec);
    delete dir;
    dir = nullptr;
  }

  // "hello world" spoken by espeak-ng as 16 kHz mono s16le PCM, rendered once per test program;
  // empty when espeak-ng or sox is missing (the test then skips).
  static const fs::path& speech() {
    // The static is filled on the first call, by which time SetUpTestSuite has set dir. The checks
    // inside are EXPECT because ASSERT needs a function returning void, and this lambda returns a
    // path.
    static const fs::path rendered = [] {
      if (::access(espeak.c_str(), X_OK) != 0 || ::access(sox.c_str(), X_OK) != 0) return fs::path{};
      const fs::path wav = *dir / "speech.wav";
      const fs::path pcm = *dir / "hello-world.pcm";
      auto ctx = context::background().withTimeout(std::chrono::minutes(1));
      auto spoken = runProcess(ctx, {.path = espeak, .args = {"-v", "en-us", "-w", wav.string(), "hello world"}});
      EXPECT_TRUE(spoken && spoken->status.success()) << (spoken ? spoken->stderrData : spoken.error().message());
      // The raw output has no WAV header, which the worker would otherwise read as samples.
      auto converted = runProcess(ctx, {.path = sox, .args = {wav.string(), "-r", "16000", "-c", "1", "-b", "16",
                                                               "-e", "signed-integer", "-t", "raw", pcm.string()}});
      EXPECT_TRUE(converted && converted->status.success())
          << (converted ? converted->stderrData : converted.error().message());
      return pcm;
    }();
    return rendered;
  }

  static fs::path* dir;
};

fs::path* VoiceWorker::dir = nullptr;

// This is a macro because GTEST_SKIP returns from the function it stands in, which has to be the
// test body itself.
#define REQUIRE_SPEECH()                                                                      \
  if (speech().empty()) {                                                                     \
    std::cout << "espeak-ng or sox is missing (Debian packages espeak-ng, sox): no speech\n"; \
    GTEST_SKIP() << "espeak-ng or sox is missing";                                            \
  }

TEST_F(VoiceWorker, TranscribesSpeechWithThePhraseGrammar) {
  REQUIRE_SPEECH();
  const std::string pcm = speech().string();
  // At two bytes for each of 16000 samples a second, 16000 bytes are half a second. A shorter file
  // would mean that the rendering failed, not the transcription.
  ASSERT_GT(fs::file_size(pcm), 16000u);
  // Other languages are transcribed with the English model; a recording cut inside a sample
  // (an odd byte count) loses only that byte.
  const fs::path odd = *dir / "odd.pcm";
  // The recording consists of whole two-byte samples, so one more byte makes its length odd.
  writeFile(odd, readAll(pcm) + "\x7f");
  const std::pair<std::string, std::string> cases[] = {{pcm, "en"}, {pcm, "de,fr"}, {odd.string(), "en"}};
  for (const auto& [audio, languages] : cases) {
    auto result = run({phrases.string(), audio, languages});
    EXPECT_TRUE(result.status.success()) << languages << ": " << result.stderrData;
    EXPECT_EQ(result.stdoutData, "hello world\n") << audio << " " << languages;
  }
}

TEST_F(VoiceWorker, SilenceAndEmptyRecordingsGiveAnEmptyLine) {
  const fs::path silence = *dir / "silence.pcm";
  const fs::path empty = *dir / "empty.pcm";
  const fs::path single = *dir / "one-byte.pcm";
  // 32000 zero bytes are 16000 samples, one second of silence. The one-byte file below does not
  // hold even one sample, so the decoder is started and ended without audio.
  writeFile(silence, std::string(32000, '\0'));
  writeFile(empty, "");
  writeFile(single, "\x01");
  // The general language model too: its descriptor loads and keeps silence silent.
  const std::pair<fs::path, fs::path> cases[] = {
      {phrases, silence}, {phrases, empty}, {phrases, single}, {english, silence}};
  for (const auto& [model, audio] : cases) {
    auto result = run({model.string(), audio.string(), "en"});
    EXPECT_TRUE(result.status.success()) << audio << ": " << result.stderrData;
    // The newline is printed even when nothing was recognised, and the exit status is success, so
    // a caller can tell silence from a failure, which prints nothing on standard output.
    EXPECT_EQ(result.stdoutData, "\n") << model << " " << audio;
  }
}

TEST_F(VoiceWorker, ReportsBadInputWithoutCrashing) {
  const fs::path audio = *dir / "short.pcm";
  // A tenth of a second of valid audio, so that in the cases about arguments and models the
  // recording is not what fails.
  writeFile(audio, std::string(3200, '\0'));
  const fs::path fifo = *dir / "fifo.pcm";
  // Nobody opens the writing end, so an open that blocks would hang until the run's time limit.
  // The case passes only if the open returns at once and the file type is then refused.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path garbage = *dir / "garbage.voice";
  writeFile(garbage, bytes("\x1f\x8b\x08\x00\xff\xfe garbage\n\x00\x01"));
  const fs::path unknownKey = *dir / "unknown.voice";
  writeFile(unknownKey, "format qiro-voice 1\nhmm /usr/share/pocketsphinx/model/en-us/en-us\nspeed fast\n");
  const fs::path missingGrammar = *dir / "missing-grammar.voice";
  writeFile(missingGrammar,
            "format qiro-voice 1\nhmm /usr/share/pocketsphinx/model/en-us/en-us\n"
            "dict /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict\njsgf nowhere.gram\n");
  // A grammar file that exists but is not JSGF, and a "dictionary" that is not one (it lacks the
  // grammar's words): pocketsphinx refuses them.
  writeFile(*dir / "broken.gram", "public <x> = ((( ;\n\x01\x02");
  const fs::path brokenGrammar = *dir / "broken-grammar.voice";
  writeFile(brokenGrammar,
            "format qiro-voice 1\nhmm /usr/share/pocketsphinx/model/en-us/en-us\n"
            "dict /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict\njsgf broken.gram\n");
  writeFile(*dir / "broken.dict", bytes("\xff\xfe\x00\x01 x\n"));
  const fs::path brokenDict = *dir / "broken-dict.voice";
  writeFile(brokenDict, "format qiro-voice 1\nhmm /usr/share/pocketsphinx/model/en-us/en-us\n"
                        "dict broken.dict\njsgf " + (models / "phrases.gram").string() + "\n");
  // An acoustic model folder without a model in it.
  fs::create_directory(*dir / "no-model");
  // Like the broken grammar and dictionary, this folder passes the descriptor's checks, which look
  // at existence and file type. The failure therefore comes from pocketsphinx while it loads the
  // model.
  const fs::path emptyModel = *dir / "empty-model.voice";
  writeFile(emptyModel, "format qiro-voice 1\nhmm no-model\n"
                        "dict /usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict\njsgf " +
                        (models / "phrases.gram").string() + "\n");

  const std::string p = phrases.string();
  const std::string a = audio.string();
  struct testCase {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Exit status 2 stands for a wrong command line and 1 for a model or audio file that cannot be
  // used. Each case starts from the good model p and the good recording a and spoils one thing.
  const testCase cases[] = {
      {{p, a}, 2, "usage: qiro-keyboard-voice MODEL_FILE AUDIO_FILE LANGUAGES"},
      {{p, a, "en", "extra"}, 2, "usage:"},
      {{p, a, ""}, 2, "malformed language code \"\""},
      {{p, a, "EN"}, 2, "malformed language code \"EN\""},
      {{p, a, "de,,fr"}, 2, "malformed language code \"\""},
      {{p, (*dir / "absent.pcm").string(), "en"}, 1, "audio: "},
      {{p, dir->string(), "en"}, 1, "audio: " + dir->string() + ": not a regular file"},
      {{p, fifo.string(), "en"}, 1, "not a regular file"},
      {{(*dir / "absent.voice").string(), a, "en"}, 1, "model: "},
      {{garbage.string(), a, "en"}, 1, "model: "},
      {{unknownKey.string(), a, "en"}, 1, "line 3: unknown key \"speed\""},
      {{missingGrammar.string(), a, "en"}, 1, "nowhere.gram: missing"},
      {{brokenGrammar.string(), a, "en"}, 1, "qiro-keyboard-voice: pocketsphinx could not load the model"},
      {{brokenDict.string(), a, "en"}, 1, "qiro-keyboard-voice: pocketsphinx could not load the model"},
      {{emptyModel.string(), a, "en"}, 1, "qiro-keyboard-voice: pocketsphinx could not load the model"},
  };
  for (const auto& c : cases) {
    auto result = run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // A program ended by a signal has not exited, so this tells a crash from an orderly refusal
    // before the exit code is compared.
    EXPECT_TRUE(result.status.exited) << label << ": " << result.describe();
    EXPECT_EQ(result.status.exitCode, c.status) << label << ": " << result.stderrData;
    // Standard output stays empty on failure, so an error message cannot be taken for a
    // transcript.
    EXPECT_EQ(result.stdoutData, "") << label;
    EXPECT_THAT(result.stderrData, HasSubstr(c.message)) << label;
  }
}

}  // namespace
}  // namespace qiro::voice
