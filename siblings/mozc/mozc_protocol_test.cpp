// The built qiro-keyboard-mozc program, spoken to through its pipes with the anthy dictionary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <filesystem>

#include "helper/base/context.h"
#include "helper/base/hex.h"
#include "helper/base/process.h"

namespace qiro::mozc {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

// Keeps the order of the reply, so index 0 is the candidate ranked first. A null list, which the
// worker sends when it has no candidates, gives an empty vector.
std::vector<std::string> candidateTexts(const nlohmann::json& state) {
  std::vector<std::string> texts;
  if (state.at("candidates").is_null()) return texts;
  for (const auto& c : state.at("candidates")) texts.push_back(c.at("text").get<std::string>());
  return texts;
}

// The id of the candidate with this text, or -1.
int64_t candidateId(const nlohmann::json& state, const std::string& text) {
  if (state.at("candidates").is_null()) return -1;
  for (const auto& c : state.at("candidates")) {
    if (c.at("text") == text) return c.at("id").get<int64_t>();
  }
  return -1;
}

// Every file below dir, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  // Directories are left out; only regular files count as something kept.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dir).string());
  }
  return files;
}

// Holds one running child and talks to it in lockstep: each command line is followed by reading
// exactly one state line. Skipping a read would make later replies belong to earlier commands.
class worker {
 public:
  worker(const std::string& privateDir, const std::string& mode, const std::string& layout,
         const std::vector<std::string>& flags = {}) {
    // The order is fixed by the program: descriptor, private directory, learning mode and layout,
    // with the optional flags as one further argument.
    processSpec invocation{.path = QIRO_MOZC_PATH, .args = {QIRO_MOZC_DESCRIPTOR, privateDir, mode, layout}};
    invocation.args.insert(invocation.args.end(), flags.begin(), flags.end());
    invocation.stdinPipe = true;
    // Messages from the worker show up directly in the test output, which helps when it fails to
    // start.
    invocation.stderrMode = outputMode::inherit;
    auto child = childProcess::start(invocation);
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
    // The worker sends a state before it reads any command. It has to be taken here, or each later
    // reply would be one behind.
    initial = read();
  }
  nlohmann::json send(const std::string& command, const std::string& argument = "") {
    // The tab is sent even when the argument is empty; the worker splits the line at the first
    // one.
    auto written = child_->writeAll(command + "\t" + argument + "\n");
    EXPECT_TRUE(written) << written.error().message();
    return read();
  }
  // Typed text travels as hex digits, so "ab" is sent as 6162 and no typed character can be
  // mistaken for a tab or line feed.
  nlohmann::json text(const std::string& typed) { return send("text", hexEncode(typed)); }
  // Key symbols are sent in decimal: 32 is space and 65293 is Return.
  nlohmann::json key(int keysym) { return send("key", std::to_string(keysym)); }
  // Closes standard input and returns the exit status.
  processStatus finish() {
    // End of input is what makes the worker save and exit, so it must come before the wait.
    child_->closeStdin();
    return child_->wait();
  }

  // The state received at startup, before any command.
  nlohmann::json initial;

 private:
  nlohmann::json read() {
    if (!child_) return nlohmann::json::object();
    // A guard only, never a measure of speed.
    auto line = child_->readLine(context::background().withTimeout(std::chrono::seconds(60)));
    EXPECT_TRUE(line) << line.error().message();
    // A failed read is parsed as an empty object, so the field checks below report it too.
    auto state = nlohmann::json::parse(line.value_or("{}"));
    // These fields are required in each reply, even when their value is null or empty.
    for (const char* key : {"session", "revision", "consumed", "commit", "preedit", "input", "cursor", "candidates",
                            "hasMore", "appendCandidates"}) {
      EXPECT_TRUE(state.contains(key)) << key << " missing from " << line.value_or("");
    }
    return state;
  }
  std::unique_ptr<childProcess> child_;
};

// A fresh private directory per test, removed with everything in it.
class scratchDirectory {
 public:
  // mkdtemp replaces the X characters in place. If it fails, path_ stays empty, which SetUp checks
  // and the destructor respects.
  scratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "qiro-mozc-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~scratchDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class mozcProtocolTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(private_.path().empty()); }
  scratchDirectory private_;
};

// Follows one word from typed letters through conversion to commit, and checks which state fields
// change at each step.
TEST_F(mozcProtocolTest, romajiConvertsAndTheSelectedCandidateIsCommitted) {
  worker w(private_.path(), "private", "qwerty");
  EXPECT_EQ(w.initial.at("preedit"), "");
  EXPECT_TRUE(w.initial.at("candidates").is_null());

  auto state = w.text("nihong");
  // The n becomes ん once a consonant follows, while the g waits for its vowel. The cursor counts
  // characters, so this is 4 and not the 10 bytes of the UTF-8 text.
  EXPECT_EQ(state.at("input"), "にほんg");
  EXPECT_EQ(state.at("cursor"), 4);
  state = w.text("o");
  EXPECT_EQ(state.at("input"), "にほんご");
  EXPECT_EQ(state.at("preedit"), "にほんご");
  EXPECT_THAT(candidateTexts(state), Contains("日本語"));

  state = w.key(32);  // space converts
  // During conversion preedit shows the chosen writing, while input still holds the reading.
  EXPECT_EQ(state.at("preedit"), "日本語");
  EXPECT_EQ(state.at("input"), "にほんご");
  // The id is looked up by text, so the test does not depend on where the dictionary ranks the
  // word.
  const int64_t id = candidateId(state, "日本語");
  ASSERT_GE(id, 0);
  state = w.send("select", std::to_string(id));
  EXPECT_EQ(state.at("commit"), "日本語");
  // Committing empties the composition, so the next word starts from a clean state.
  EXPECT_EQ(state.at("preedit"), "");
  EXPECT_EQ(state.at("input"), "");
  EXPECT_TRUE(state.at("candidates").is_null());
  EXPECT_TRUE(w.finish().success());
}

// Kana are sent ready-made here, so this covers conversion without the romaji step. One worker
// handles three compositions in a row, which also shows that a commit leaves nothing over for the
// next.
TEST_F(mozcProtocolTest, kanaTextConvertsSentences) {
  worker w(private_.path(), "private", "12key", {"flick"});
  auto state = w.text("きょうはいいてんきです");
  EXPECT_EQ(state.at("input"), "きょうはいいてんきです");
  // The best conversion of the whole reading comes first while typing.
  ASSERT_FALSE(candidateTexts(state).empty());
  EXPECT_EQ(candidateTexts(state)[0], "今日はいい天気です");
  state = w.key(32);
  EXPECT_EQ(state.at("preedit"), "今日はいい天気です");
  state = w.key(65293);  // Return commits the conversion as shown
  EXPECT_EQ(state.at("commit"), "今日はいい天気です");
  EXPECT_EQ(state.at("preedit"), "");

  state = w.text("わたしのなまえ");
  // Candidates can be selected while typing, without pressing space first; id 0 is the top one.
  state = w.send("select", "0");
  EXPECT_EQ(state.at("commit"), "私の名前");

  // Katakana and kanji typed as they are stay unconverted and are committed as typed.
  state = w.text("カタカナ漢字");
  EXPECT_TRUE(state.at("candidates").is_null());
  EXPECT_EQ(w.key(32).at("preedit"), "カタカナ漢字");
  EXPECT_EQ(w.key(65293).at("commit"), "カタカナ漢字");
  EXPECT_TRUE(w.finish().success());
}

// Each step builds on the text and cursor left by the one before, so the order of these calls
// matters.
TEST_F(mozcProtocolTest, editingKeys) {
  worker w(private_.path(), "private", "qwerty");
  auto state = w.text("kanjik");
  EXPECT_EQ(state.at("input"), "かんじk");
  state = w.key(65288);  // BackSpace drops the pending letter first
  EXPECT_EQ(state.at("input"), "かんじ");
  // With no pending letter left, BackSpace removes a whole kana: かんじ becomes かん.
  state = w.key(65288);
  EXPECT_EQ(state.at("input"), "かん");
  EXPECT_EQ(state.at("cursor"), 2);

  state = w.key(65361);  // Left, then typing inserts at the cursor
  EXPECT_EQ(state.at("cursor"), 1);
  // With the cursor at 1 the new kana lands between か and ん.
  state = w.text("a");
  EXPECT_EQ(state.at("input"), "かあん");
  // Moves the cursor to the start for the BackSpace check that follows.
  state = w.send("cursor", "0");
  state = w.key(65288);  // nothing before the cursor
  EXPECT_EQ(state.at("input"), "かあん");

  state = w.key(32);
  // Only a change is required, since the exact writing depends on the dictionary.
  EXPECT_NE(state.at("preedit"), "かあん");
  state = w.key(65307);  // Escape leaves the conversion, keeping the reading
  EXPECT_EQ(state.at("preedit"), "かあん");
  state = w.key(65307);  // and a second one drops the reading
  EXPECT_EQ(state.at("input"), "");
  EXPECT_EQ(state.at("commit"), "");

  // With nothing composed, keys are left to the editor, and a space is committed full width.
  EXPECT_FALSE(w.key(65288).at("consumed"));
  EXPECT_FALSE(w.key(65293).at("consumed"));
  // U+3000 is the full-width space, used because the "half" flag is not given.
  EXPECT_EQ(w.key(32).at("commit"), "\u3000");
  // A selection with nothing composed, an unknown command and text that is not hex are each
  // answered with consumed set to false. The worker must still reply to them, because send waits
  // for a line.
  EXPECT_FALSE(w.send("select", "0").at("consumed"));
  EXPECT_FALSE(w.send("bogus", "1").at("consumed"));
  EXPECT_FALSE(w.send("text", "zz").at("consumed"));
}

// The first page holds ids 0 to 9 and the next one goes on at 10, so an id stays unambiguous once
// the pages are joined.
TEST_F(mozcProtocolTest, moreAppendsTheNextPageWithContinuingIds) {
  worker w(private_.path(), "private", "12key");
  auto state = w.text("きょう");
  ASSERT_EQ(state.at("candidates").size(), 10u);
  EXPECT_TRUE(state.at("hasMore"));
  // False means the candidates replace the list shown; the reply to "more" sets it to true so that
  // they are added to it.
  EXPECT_FALSE(state.at("appendCandidates"));
  auto page = w.send("more", "10");
  EXPECT_TRUE(page.at("appendCandidates"));
  ASSERT_FALSE(page.at("candidates").is_null());
  EXPECT_EQ(page.at("candidates")[0].at("id"), 10);
  EXPECT_EQ(page.at("input"), "きょう");
  // An id from the appended page can be selected.
  const auto chosen = page.at("candidates")[0];
  state = w.send("select", std::to_string(chosen.at("id").get<int>()));
  EXPECT_EQ(state.at("commit"), chosen.at("text"));
}

TEST_F(mozcProtocolTest, passThroughLayoutsAndHalfWidthSpace) {
  // The Latin layout commits text at once and composes nothing, and its space is half width even
  // without a flag.
  worker latin(private_.path(), "private", "12key-latin");
  auto state = latin.text("ab");
  EXPECT_EQ(state.at("commit"), "ab");
  EXPECT_EQ(state.at("preedit"), "");
  EXPECT_EQ(latin.key(32).at("commit"), " ");

  // Both flags go in one argument, which the program splits at the comma. Running beside the first
  // worker is possible because each private session makes its own scratch directory.
  worker kana(private_.path(), "private", "12key", {"toggle,half"});
  EXPECT_EQ(kana.key(32).at("commit"), " ");
  EXPECT_EQ(kana.text(" ").at("commit"), " ");
  // Sent without an argument, this command is still accepted.
  EXPECT_TRUE(kana.send("stop-toggle").at("consumed"));
}

// Selects a candidate as learn mode would, so that there is something that could have been kept.
// The directory is checked only after finish, because the scratch home inside it is removed just
// before the program exits.
TEST_F(mozcProtocolTest, privateModeLeavesNothingBehind) {
  worker w(private_.path(), "private", "12key");
  w.text("きょう");
  w.key(32);
  w.send("select", "3");
  EXPECT_TRUE(w.finish().success());
  EXPECT_TRUE(fs::is_empty(private_.path()));
}

TEST_F(mozcProtocolTest, learnModeKeepsWhatItLearnedForTheNextRun) {
  std::string learned;
  {
    // This worker must finish before the second one starts, since learning is written at the end
    // of a run and read by the next.
    worker w(private_.path(), "learn", "12key");
    auto state = w.text("きょう");
    const auto texts = candidateTexts(state);
    // Four candidates are needed because the test picks index 3.
    ASSERT_GE(texts.size(), 4u);
    // Choose a candidate the engine does not rank first.
    learned = texts[3];
    ASSERT_NE(texts[0], learned);
    // Ids start at 0 in list order, so id 3 is texts[3]; the commit check below confirms it.
    state = w.send("select", "3");
    EXPECT_EQ(state.at("commit"), learned);
    EXPECT_TRUE(w.finish().success());
  }
  const auto files = filesBelow(private_.path());
  ASSERT_FALSE(files.empty());
  // In learn mode the private directory itself serves as HOME for anthy, so its records appear
  // below .anthy there. Only the start of the file name is fixed by this check.
  EXPECT_THAT(files, Contains(::testing::StartsWith(".anthy/last-record")));

  worker again(private_.path(), "learn", "12key");
  const auto state = again.text("きょう");
  ASSERT_FALSE(candidateTexts(state).empty());
  // The choice made in the first run has moved from fourth place to the top.
  EXPECT_EQ(candidateTexts(state)[0], learned);
  EXPECT_TRUE(again.finish().success());
}

// The cases are an unknown learning mode, an unknown layout, a missing private directory, a
// missing descriptor and too few arguments. Each list breaks one rule and is otherwise valid, so
// the refusal can be traced to it.
TEST_F(mozcProtocolTest, refusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {QIRO_MOZC_DESCRIPTOR, private_.path(), "sometimes", "qwerty"},
      {QIRO_MOZC_DESCRIPTOR, private_.path(), "learn", "stroke"},
      {QIRO_MOZC_DESCRIPTOR, private_.path() + "/missing", "learn", "qwerty"},
      {private_.path() + "/no-descriptor", private_.path(), "learn", "qwerty"},
      {QIRO_MOZC_DESCRIPTOR, private_.path()},
  };
  for (const auto& args : cases) {
    auto result = runProcess(context::background(), processSpec{.path = QIRO_MOZC_PATH, .args = args});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.exitCode, 2) << ::testing::PrintToString(args);
    // Empty output shows that the checks come before the initial state line, so a caller never
    // takes a refused start for a running session.
    EXPECT_EQ(result->stdoutData, "") << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace qiro::mozc
