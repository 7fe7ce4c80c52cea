/*
 * Checks file lookup, start arguments, request lines and reply handling against a shell script in
 * place of the real decoder. The script leaves its records in files next to itself, and the
 * fixture reads them back. It reads the reply file anew for each request, so a test has to call
 * reply before the swipe it is meant for. The lookup tests write one-letter files below a
 * temporary directory, since only presence and size matter there.
 */
#include "helper/typing/swipe_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// A stand-in decoder: records its arguments, starts and request lines, and answers each request
// with the line currently in the reply file.
constexpr const char* fakeDecoder = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
echo "$$" >> "$0.starts"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.requests"
  IFS= read -r reply < "$0.reply"
  printf '%s\n' "$reply"
done
)";

// Gives each test its own directory with a content root, a share directory and the script. The two
// roots do not overlap, so a resolved path shows which one it came from.
class swipeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { writeExecutable(program_, fakeDecoder); }

  // The result is built directly in the caller's variable, without a move. That matters because
  // the swipeProcess constructor captures this.
  swipeProcess makeDecoder() {
    return swipeProcess(swipeSettings{
        .executablePath = program_,
        .contentRoot = [this] { return contentRoot_; },
        .shareDirectory = share_,
    });
  }

  // Dereferences contentRoot_, so it may only be used while that holds a value.
  std::string content(std::string_view file) const { return *contentRoot_ + "/" + std::string(file); }
  std::string system(std::string_view file) const { return share_ + "/" + std::string(file); }
  void reply(const std::string& line) { writeTextFile(program_ + ".reply", line + "\n"); }
  std::string requests() const { return readTextFile(program_ + ".requests"); }
  // The script appends its process id once per run, so the number of lines is the number of
  // starts.
  size_t starts() const {
    const std::string text = readTextFile(program_ + ".starts");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in the order of declaration.
  tempDirectory dir_;
  std::optional<std::string> contentRoot_ = dir_.path() + "/content";
  std::string share_ = dir_.path() + "/share";
  std::string program_ = dir_.path() + "/decoder";
};

// Files are added from the least to the most preferred place, so each check shows the new file
// taking over from the one before.
TEST_F(swipeProcessTest, ModelCandidatesInOrder) {
  EXPECT_EQ(resolvedSwipeModelPath(contentRoot_, share_), std::nullopt);
  writeTextFile(system("swipe/patient_heron/model_fp32.pte"), "m");
  EXPECT_EQ(resolvedSwipeModelPath(contentRoot_, share_), system("swipe/patient_heron/model_fp32.pte"));
  writeTextFile(system("swipe/models/patient_heron/model_fp32.pte"), "m");
  EXPECT_EQ(resolvedSwipeModelPath(contentRoot_, share_), system("swipe/models/patient_heron/model_fp32.pte"));
  writeTextFile(content("swipe/models/patient_heron/model_fp32.pte"), "");  // empty: skipped
  writeTextFile(content("swipe/patient_heron/model_fp32.pte"), "m");
  EXPECT_EQ(resolvedSwipeModelPath(contentRoot_, share_), content("swipe/patient_heron/model_fp32.pte"));
  writeTextFile(content("swipe/models/patient_heron/model_fp32.pte"), "m");
  EXPECT_EQ(resolvedSwipeModelPath(contentRoot_, share_), content("swipe/models/patient_heron/model_fp32.pte"));
  // Both content files exist by now, yet without a content root they are not considered.
  EXPECT_EQ(resolvedSwipeModelPath(std::nullopt, share_), system("swipe/models/patient_heron/model_fp32.pte"));

  // The decoder model exists only in the share directory, the vocabulary in both and the language
  // model in neither, which covers fallback, preference and absence in one call.
  writeTextFile(system("swipe/models/amber_finch/model_fp32.pte"), "m");
  writeTextFile(content("swipe/models/quiet_lobster/vocab.txt"), "v");
  writeTextFile(system("swipe/models/quiet_lobster/vocab.txt"), "v");
  const swipeModelFiles models = resolvedSwipeModels(contentRoot_, share_);
  EXPECT_EQ(models.decoder, system("swipe/models/amber_finch/model_fp32.pte"));
  EXPECT_EQ(models.languageModel, std::nullopt);
  EXPECT_EQ(models.languageModelVocabulary, content("swipe/models/quiet_lobster/vocab.txt"));
  EXPECT_EQ(resolvedSwipeRefinementPath(std::nullopt, share_, "quiet_lobster", "vocab.txt"),
            system("swipe/models/quiet_lobster/vocab.txt"));
}

// Spreads the files over both roots and leaves out the decoder model, so the expected arguments
// mix the roots and hold no --decoder.
TEST_F(swipeProcessTest, CommandLineAndRequestLines) {
  writeTextFile(content("swipe/models/patient_heron/model_fp32.pte"), "m");
  writeTextFile(system("swipe/models/quiet_lobster/context_lm.pte"), "m");
  writeTextFile(system("swipe/models/quiet_lobster/vocab.txt"), "v");
  writeTextFile(system("dictionaries/en_US.qksidx"), "d");
  auto decoder = makeDecoder();

  // The second entry has no language and a negative score; both must decode without an error.
  reply(R"(OK	[{"word":"hello","score":900,"language":"EN"},{"word":"hallo","score":-3}])");
  // Each tab or line break in the context turns into one blank, even the last one, which is why
  // the expected line has a blank after "three".
  auto words = decoder.swipe("EN", "p1,2;3", "q 4", "one\ntwo\tthree\r", 5, true, true);
  ASSERT_TRUE(words) << words.error().message();
  ASSERT_EQ(words->size(), 2u);
  EXPECT_EQ((*words)[0].word, "hello");
  EXPECT_EQ((*words)[0].score, 900);
  EXPECT_EQ((*words)[0].language, "EN");
  EXPECT_EQ((*words)[1].score, -3);

  reply("OK\t[]");
  ASSERT_TRUE(decoder.swipe("DE", "a", "b", "", 20, false, false));
  // The empty context of the second request leaves two tabs in a row, so the payloads keep their
  // positions.
  EXPECT_EQ(requests(),
            "SWIPE3\tEN\t5\t1\t1\tone two three \tp1,2;3\tq 4\n"
            "SWIPE3\tDE\t20\t0\t0\t\ta\tb\n");
  // The file en_US.qksidx is passed under the code EN. The script overwrites .args at each run, so
  // this shows the latest start.
  EXPECT_EQ(readTextFile(program_ + ".args"), "--encoder\n" + content("swipe/models/patient_heron/model_fp32.pte") +
                                                  "\n--lm-model\n" + system("swipe/models/quiet_lobster/context_lm.pte") +
                                                  "\n--lm-vocab\n" + system("swipe/models/quiet_lobster/vocab.txt") +
                                                  "\n--dictionary\nEN=" + system("dictionaries/en_US.qksidx") + "\n");

  // The reply is marked OK but holds an object where a list is expected, so the failure comes from
  // decoding and carries the prefix added by swipe.
  reply(R"(OK	{"word":"x"})");
  auto bad = decoder.swipe("EN", "a", "b", "", 5, false, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "decode QIRO Swipe suggestions: json: cannot unmarshal object into Go value of type []scoredWord");

  // An ERROR reply does not reach the decoding step, so its text arrives without that prefix.
  reply("ERROR\tunknown language: XX");
  auto unknown = decoder.swipe("XX", "a", "b", "", 5, false, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown language: XX");
  // Four requests have shared one process: neither the undecodable reply nor the ERROR reply made
  // the worker start another.
  EXPECT_EQ(starts(), 1u);
}

TEST_F(swipeProcessTest, RefusedStarts) {
  auto decoder = makeDecoder();
  writeTextFile(system("dictionaries/en_US.qksidx"), "d");
  // A dictionary without an encoder is not enough.
  auto noEncoder = decoder.swipe("EN", "a", "b", "", 5, false, true);
  ASSERT_FALSE(noEncoder);
  EXPECT_EQ(noEncoder.error().message(), "QIRO Swipe model is not installed");

  // Now the other way round: an encoder, but neither a dictionary nor a decoder model.
  std::filesystem::remove(system("dictionaries/en_US.qksidx"));
  writeTextFile(system("swipe/patient_heron/model_fp32.pte"), "m");
  auto alone = decoder.swipe("EN", "a", "b", "", 5, false, true);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "no prediction dictionaries are installed");
  // Both refusals came before the script was run.
  EXPECT_EQ(starts(), 0u);

  // A decoder model alone is enough to start, with no dictionary argument.
  writeTextFile(system("swipe/models/amber_finch/model_fp32.pte"), "m");
  // A null payload counts as an empty list. The same object can start now, after two refusals,
  // because the files are looked up again for this request.
  reply("OK\tnull");
  auto started = decoder.swipe("EN", "a", "b", "", 5, false, true);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->empty());
  EXPECT_EQ(readTextFile(program_ + ".args"), "--encoder\n" + system("swipe/patient_heron/model_fp32.pte") +
                                                  "\n--decoder\n" + system("swipe/models/amber_finch/model_fp32.pte") +
                                                  "\n");
}

}  // namespace
}  // namespace qiro
