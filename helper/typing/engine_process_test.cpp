/*
 * Runs the engine client against a shell script that stands in for the engine, and checks which
 * dictionary files reach its command line. The fixtures build a content root and a share directory
 * inside a temporary directory; the script leaves its arguments, starts and requests in files next
 * to itself. A test sets the reply file, calls an operation, then compares the decoded result with
 * those files. The start count shows whether a running process was reused.
 */
#include "helper/typing/engine_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "helper/base/system_paths.h"
#include "helper/typing/dictionary_files.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// A content root and a system data directory holding dictionary files.
class dictionaryFilesTest : public ::testing::Test {
 protected:
  std::string content(std::string_view file) const { return contentRoot_ + "/dictionaries/" + std::string(file); }
  std::string system(std::string_view file) const { return share_ + "/dictionaries/" + std::string(file); }

  // Must stay first: the two roots below are initialised from dir_.path(), and members are
  // initialised in declaration order.
  tempDirectory dir_;
  std::string contentRoot_ = dir_.path() + "/content";
  std::string share_ = dir_.path() + "/share";
};

// The checks compare paths, not file contents. An unusable content copy gives way to the system
// copy, as for it.qksidx; nl and pl have no system copy and so resolve to nothing.
TEST_F(dictionaryFilesTest, ContentCopyWinsWhenUsable) {
  writeTextFile(system("de.qksidx"), "system");
  writeTextFile(system("fr.qksidx"), "system");
  writeTextFile(content("fr.qksidx"), "content");
  writeTextFile(system("it.qksidx"), "system");
  writeTextFile(content("it.qksidx"), "");  // empty: skipped
  writeTextFile(dir_.path() + "/elsewhere/sv.bin", "linked");
  // mkdir and symlink do not create parent directories, so the content writes above have to come
  // first.
  ASSERT_EQ(::mkdir((contentRoot_ + "/dictionaries/nl.qksidx").c_str(), 0700), 0);  // not a regular file
  // The target is a regular, non-empty file under another name; the path expected below is that of
  // the link, not of the target.
  ASSERT_EQ(::symlink((dir_.path() + "/elsewhere/sv.bin").c_str(), content("sv.qksidx").c_str()), 0);
  ASSERT_EQ(::symlink((dir_.path() + "/missing").c_str(), content("pl.qksidx").c_str()), 0);

  const std::optional<std::string> root = contentRoot_;
  struct resolveCase {
    std::string_view file;
    std::optional<std::string> want;
  } cases[] = {
      {"de.qksidx", system("de.qksidx")}, {"fr.qksidx", content("fr.qksidx")}, {"it.qksidx", system("it.qksidx")},
      {"sv.qksidx", content("sv.qksidx")}, {"nl.qksidx", std::nullopt},        {"pl.qksidx", std::nullopt},
      {"en_US.qksidx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(resolvedDictionaryPath(root, share_, c.file), c.want);
  }
  // Without a content root only the system copies count.
  EXPECT_EQ(resolvedDictionaryPath(std::nullopt, share_, "fr.qksidx"), system("fr.qksidx"));
  EXPECT_EQ(resolvedDictionaryPath(std::nullopt, share_, "sv.qksidx"), std::nullopt);
}

// Each row of the language table whose file resolves yields one argument pair, in table order. A
// single de.qksidx therefore serves DE and DE_CH, while unlisted.qksidx is ignored because no row
// names it.
TEST_F(dictionaryFilesTest, ArgumentsFollowTheTableAndShareFiles) {
  writeTextFile(system("de.qksidx"), "x");
  writeTextFile(content("en_US.qksidx"), "x");
  writeTextFile(system("zgh.qksidx"), "x");
  writeTextFile(system("unlisted.qksidx"), "x");
  const std::vector<std::string> want = {
      "--dictionary", "EN=" + content("en_US.qksidx"), "--dictionary", "DE=" + system("de.qksidx"),
      "--dictionary", "DE_CH=" + system("de.qksidx"),  "--dictionary", "ZGH=" + system("zgh.qksidx"),
  };
  EXPECT_EQ(dictionaryArguments(contentRoot_, share_), want);
  EXPECT_TRUE(dictionaryArguments(std::nullopt, dir_.path() + "/nothing").empty());
}

// A stand-in engine: records its arguments and every request line, and answers each request
// with the line currently in the reply file.
constexpr const char* fakeEngine = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
echo "$$" >> "$0.starts"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.requests"
  IFS= read -r reply < "$0.reply"
  printf '%s\n' "$reply"
done
)";

class engineProcessTest : public dictionaryFilesTest {
 protected:
  // The engine refuses to start without a dictionary, so one is installed before each test;
  // en_US.qksidx alone gives the single pair for EN.
  void SetUp() override {
    writeExecutable(engine_, fakeEngine);
    writeTextFile(system("en_US.qksidx"), "x");
  }

  // The contentRoot callback captures this, so the engine must not outlive the fixture; the tests
  // keep it as a local variable.
  engineProcess makeEngine() {
    return engineProcess(engineSettings{
        .executablePath = engine_,
        .contentRoot = [this] { return std::optional<std::string>(contentRoot_); },
        .shareDirectory = share_,
    });
  }

  // Call it before the request it answers: the script reads this file anew for each request line
  // and repeats the same reply until the file is rewritten.
  void reply(const std::string& line) { writeTextFile(engine_ + ".reply", line + "\n"); }
  std::string requests() const { return readTextFile(engine_ + ".requests"); }
  // Each run of the script appends one line with its process id, so the number of newlines is the
  // number of starts.
  size_t starts() const {
    const std::string text = readTextFile(engine_ + ".starts");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string engine_ = dir_.path() + "/engine";
};

TEST_F(engineProcessTest, RequestLinesAndReplies) {
  auto engine = makeEngine();
  reply("OK\t[\"hello\",\"help\"]");
  auto suggestions = engine.suggest("EN", "hel", 5);
  ASSERT_TRUE(suggestions) << suggestions.error().message();
  EXPECT_EQ(*suggestions, (std::vector<std::string>{"hello", "help"}));

  reply("OK\t[\"the\"]");
  EXPECT_EQ(engine.top("DE_CH", 20).value_or(std::vector<std::string>{}), std::vector<std::string>{"the"});

  reply("OK\t\"their\"");
  // The fallback "?" tells a failure apart from a successful empty correction, which the next case
  // expects.
  EXPECT_EQ(engine.correct("EN", "thier").value_or("?"), "their");
  reply("OK\t\"\"");  // no correction, not an error
  EXPECT_EQ(engine.correct("EN", "the").value_or("?"), "");

  // Covers the lenient parts of decoding in one reply: "Known" matches known despite its case,
  // "extra" is ignored, and baz lacks a score and language, which stay 0 and empty. The score
  // 9000000000 does not fit in 32 bits, so suggestion scores have to be 64-bit.
  reply(R"(OK	{"Known":true,"knownScore":-5,"suggestions":[{"word":"bar","score":9000000000,"language":"EN"},{"word":"baz"}],"corrections":[{"word":"bat","score":7}],"phrases":["bar none"],"extra":{"x":1}})");
  auto analysis = engine.analyze("HI_LATN", "ba'r", 3);
  ASSERT_TRUE(analysis) << analysis.error().message();
  EXPECT_TRUE(analysis->known);
  EXPECT_EQ(analysis->knownScore, -5);
  ASSERT_EQ(analysis->suggestions.size(), 2u);
  EXPECT_EQ(analysis->suggestions[0].word, "bar");
  EXPECT_EQ(analysis->suggestions[0].score, 9000000000);
  EXPECT_EQ(analysis->suggestions[0].language, "EN");
  EXPECT_EQ(analysis->suggestions[1].word, "baz");
  EXPECT_EQ(analysis->suggestions[1].score, 0);
  EXPECT_EQ(analysis->suggestions[1].language, "");
  ASSERT_EQ(analysis->corrections.size(), 1u);
  EXPECT_EQ(analysis->corrections[0].word, "bat");
  EXPECT_EQ(analysis->corrections[0].score, 7);
  EXPECT_EQ(analysis->phrases, std::vector<std::string>{"bar none"});

  reply("OK\t{\"known\":false}");
  auto bare = engine.analyze("EN", "zz", 1);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->known);
  EXPECT_TRUE(bare->suggestions.empty() && bare->corrections.empty() && bare->phrases.empty());

  // Fields are tab-separated and the limit precedes the word; TOP has no word. All six requests
  // are here because the script appends to the file.
  EXPECT_EQ(requests(),
            "SUGGEST\tEN\t5\thel\n"
            "TOP\tDE_CH\t20\n"
            "CORRECT\tEN\tthier\n"
            "CORRECT\tEN\tthe\n"
            "ANALYZE\tHI_LATN\t3\tba'r\n"
            "ANALYZE\tEN\t1\tzz\n");
  EXPECT_EQ(starts(), 1u);
}

enum class op { suggest, top, topXX, correct, analyze };

// The error text of one operation, or "" when it succeeded.
std::string errorOf(engineProcess& engine, op which) {
  std::optional<error> e;
  // Generic because the operations return results of different value types; only the error is
  // kept.
  auto keep = [&](const auto& r) {
    if (!r) e = r.error();
  };
  switch (which) {
    case op::suggest: keep(engine.suggest("EN", "a", 1)); break;
    case op::top: keep(engine.top("EN", 1)); break;
    case op::topXX: keep(engine.top("XX", 1)); break;
    case op::correct: keep(engine.correct("EN", "a")); break;
    case op::analyze: keep(engine.analyze("EN", "a", 1)); break;
  }
  return e ? e->message() : "";
}

// Decoding errors carry a prefix that depends on the operation, so suggest and top word the same
// kind of mismatch differently. The text of an ERROR line is passed on without a prefix, and the
// bare DONE gets a fixed message. Both range cases exceed the int32 maximum of 2147483647, the
// second by just one.
TEST_F(engineProcessTest, UndecodableRepliesGiveTheOperationsErrorAndKeepTheEngine) {
  auto engine = makeEngine();
  struct decodeCase {
    std::string reply;
    op call;
    std::string want;
  } cases[] = {
      {"OK\t[\"a\"", op::suggest,
       "decode dictionary response: unexpected end of JSON input"},
      {"OK\t{\"a\":1}", op::suggest,
       "decode dictionary response: json: cannot unmarshal object into Go value of type []string"},
      {"OK\t[\"a\",2]", op::suggest,
       "decode dictionary response: json: cannot unmarshal number into Go value of type string"},
      {"OK\t5", op::top,
       "decode top words: json: cannot unmarshal number into Go value of type []string"},
      {"OK\t[]", op::correct,
       "decode dictionary correction: json: cannot unmarshal array into Go value of type string"},
      {"OK\tnope", op::analyze,
       "decode dictionary analysis: invalid character 'o' in literal null (expecting 'u')"},
      {"OK\t{\"knownScore\":3000000000}",
       op::analyze,
       "decode dictionary analysis: json: cannot unmarshal number 3000000000 into Go struct field "
       "engineAnalysis.knownScore of type int32"},
      {"OK\t{\"suggestions\":[{\"word\":\"a\",\"score\":\"1\"}]}",
       op::analyze,
       "decode dictionary analysis: json: cannot unmarshal string into Go struct field "
       "scoredWord.suggestions.score of type int64"},
      {"OK\t{\"corrections\":[{\"word\":\"a\",\"score\":2147483648}]}",
       op::analyze,
       "decode dictionary analysis: json: cannot unmarshal number 2147483648 into Go struct field "
       "correctionWord.corrections.score of type int32"},
      {"ERROR\tunknown language XX", op::topXX,
       "unknown language XX"},
      {"DONE", op::top,
       "invalid response from dictionary engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    reply(c.reply);
    EXPECT_EQ(errorOf(engine, c.call), c.want);
  }
  reply("OK\tnull");
  EXPECT_EQ(engine.suggest("EN", "a", 1).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  // One start after twelve requests: the eleven bad replies did not make the client restart the
  // engine.
  EXPECT_EQ(starts(), 1u);
}

// The script overwrites its argument file at each start, so a read shows the latest command line
// alone, one argument per line.
TEST_F(engineProcessTest, CommandLineIsBuiltFromTheDictionariesAtEachStart) {
  auto engine = makeEngine();
  reply("OK\t[]");
  ASSERT_TRUE(engine.top("EN", 1));
  EXPECT_EQ(readTextFile(engine_ + ".args"), "--dictionary\nEN=" + system("en_US.qksidx") + "\n");

  // Installed while the engine runs: used from the next start on.
  writeTextFile(content("de.qksidx"), "x");
  // Served by the process already running, so the new file has no effect until close() is called
  // and the next request starts another.
  ASSERT_TRUE(engine.top("EN", 1));
  EXPECT_EQ(starts(), 1u);
  engine.close();
  ASSERT_TRUE(engine.top("EN", 1));
  EXPECT_EQ(readTextFile(engine_ + ".args"), "--dictionary\nEN=" + system("en_US.qksidx") + "\n--dictionary\nDE=" +
                                                 content("de.qksidx") + "\n--dictionary\nDE_CH=" +
                                                 content("de.qksidx") + "\n");
}

TEST_F(engineProcessTest, NoDictionariesRefusesToStart) {
  ASSERT_EQ(::unlink(system("en_US.qksidx").c_str()), 0);
  auto engine = makeEngine();
  auto got = engine.suggest("EN", "a", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no prediction dictionaries are installed");
  EXPECT_EQ(::access((engine_ + ".starts").c_str(), F_OK), -1);  // never ran
}

TEST(EngineSettings, DefaultProgramIsTheSystemEngine) {
  const engineSettings settings = defaultEngineSettings(nullptr);
  EXPECT_TRUE(settings.executablePath.empty());
  EXPECT_EQ(settings.shareDirectory, paths().shareDirectory);
}

}  // namespace
}  // namespace qiro
