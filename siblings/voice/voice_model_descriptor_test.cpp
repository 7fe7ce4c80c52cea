// The voice model descriptor: its line format, and the checks of what it names.

#include "siblings/voice/voice_model_descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace qiro::voice {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The first text mixes the layouts the parser has to accept: a comment, an empty line, a CRLF
// ending, an indented key, a tab before the path, trailing blanks and a last line without a
// newline. The exact comparisons below fail if any of that white space ends up in a path.
TEST(VoiceModelDescriptor, ParsesLanguageModelAndGrammarForms) {
  auto lm = parseVoiceModelDescriptor(
      "# comment\n\nformat qiro-voice 1\r\nhmm /m/en-us\n  dict\t/m/en.dict  \nlm /m/en.lm.bin",
      "/models");
  ASSERT_TRUE(lm) << lm.error().message();
  EXPECT_EQ(lm->hmm, "/m/en-us");
  EXPECT_EQ(lm->dict, "/m/en.dict");
  EXPECT_EQ(lm->lm, "/m/en.lm.bin");
  EXPECT_TRUE(lm->jsgf.empty());

  // Relative paths are taken from the descriptor's folder; a path may hold spaces.
  auto grammar = parseVoiceModelDescriptor(
      "format qiro-voice 1\njsgf my phrases.gram\ndict ../en.dict\nhmm /m/en-us\n", "/packs/voice");
  ASSERT_TRUE(grammar) << grammar.error().message();
  EXPECT_EQ(grammar->jsgf, "/packs/voice/my phrases.gram");
  // Joining to the folder does not normalise the path: "../en.dict" under "/packs/voice" keeps its
  // dots, and this comparison goes by the path's elements, so "/packs/en.dict" would not be equal.
  EXPECT_EQ(grammar->dict, "/packs/voice/../en.dict");
  EXPECT_TRUE(grammar->lm.empty());
}

TEST(VoiceModelDescriptor, RefusesMalformedText) {
  const std::string head = "format qiro-voice 1\nhmm /h\ndict /d\n";
  struct testCase {
    std::string text;
    std::string message;
  };
  // The messages are fragments to search for. The text with the NUL byte is built with an explicit
  // length, because a string made from the plain literal would end at the NUL and leave "lm /l",
  // which completes a valid descriptor.
  const testCase cases[] = {
      {"", "format qiro-voice 1\" is missing"},
      {"# only a comment\n", "format qiro-voice 1\" is missing"},
      {"hmm /h\nformat qiro-voice 1\n", "line 1: expected \"format qiro-voice 1\""},
      {"format qiro-voice 2\nhmm /h\ndict /d\nlm /l\n", "line 1: expected"},
      {head + "format qiro-voice 1\nlm /l\n", "line 4: second format line"},
      {head + "lm /l\nvoice /v\n", "line 5: unknown key \"voice\""},
      {head + "lm /l\nhmm /other\n", "line 5: \"hmm\" repeats line 2"},
      {head + "lm\n", "line 4: \"lm\" needs a path"},
      {head + "lm /l\njsgf /g\n", "exclude each other"},
      {head, "\"lm\" or \"jsgf\" is missing"},
      {"format qiro-voice 1\ndict /d\nlm /l\n", "\"hmm\" is missing"},
      {"format qiro-voice 1\nhmm /h\nlm /l\n", "\"dict\" is missing"},
      {head + "lm /l\x01x\n", "line 4: control character"},
      {head + std::string("lm /l\0x\n", sizeof("lm /l\0x\n") - 1), "NUL byte"},
      {"\x89PNG\r\n\x1a\n", "line 1: "},
  };
  for (const auto& c : cases) {
    auto parsed = parseVoiceModelDescriptor(c.text, "/models");
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.message)) << c.text;
  }
}

class VoiceModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "qiro-voice-model-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directory(dir / "hmm");
    write(dir / "words.dict", "hello HH AH L OW\n");
    write(dir / "phrases.gram", "#JSGF V1.0;\n");
  }
  void TearDown() override { fs::remove_all(dir); }
  static void write(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the caller reads the file back.
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path dir;
};

TEST_F(VoiceModelFiles, ChecksWhatTheDescriptorNames) {
  const std::string head = "format qiro-voice 1\nhmm hmm\ndict words.dict\n";
  write(dir / "good.voice", head + "jsgf phrases.gram\n");
  auto good = readVoiceModelDescriptor(dir / "good.voice");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->jsgf, dir / "phrases.gram");

  struct testCase {
    std::string text;
    std::string message;
  };
  // Where words.dict is given as the language model it only has to exist as a regular file, which
  // leaves the entry under test as the one fault.
  const testCase cases[] = {
      {head + "jsgf missing.gram\n", "jsgf " + (dir / "missing.gram").string() + ": missing"},
      {head + "lm hmm\n", "lm " + (dir / "hmm").string() + ": not a regular file"},
      {"format qiro-voice 1\nhmm words.dict\ndict words.dict\nlm words.dict\n", "hmm " + (dir / "words.dict").string() + ": not a directory"},
      {"format qiro-voice 1\nhmm hmm\ndict nowhere.dict\nlm words.dict\n", "dict " + (dir / "nowhere.dict").string() + ": missing"},
      {"format qiro-voice 1\nhmm hmm\n", (dir / "bad.voice").string() + ": \"dict\" is missing"},
  };
  for (const auto& c : cases) {
    write(dir / "bad.voice", c.text);
    auto read = readVoiceModelDescriptor(dir / "bad.voice");
    ASSERT_FALSE(read) << c.text;
    EXPECT_THAT(read.error().message(), HasSubstr(c.message)) << c.text;
  }
}

TEST_F(VoiceModelFiles, RefusesMissingOddAndOversizedFiles) {
  // One byte over the limit, 65537 in all. The text is a single comment, so if it were parsed the
  // error would be about the missing format line instead of the size.
  write(dir / "large.voice", std::string(maxDescriptorBytes + 1, '#'));
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "absent.voice", "No such file or directory"},
      {dir / "hmm", "not a regular file"},
      {dir / "large.voice", "larger than 65536 bytes"},
  };
  for (const auto& [path, message] : cases) {
    auto read = readVoiceModelDescriptor(path);
    ASSERT_FALSE(read) << path;
    EXPECT_THAT(read.error().message(), HasSubstr(message)) << path;
  }
}

}  // namespace
}  // namespace qiro::voice
