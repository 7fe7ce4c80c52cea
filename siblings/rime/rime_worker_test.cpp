// The built qiro-keyboard-rime program on the assembled Chinese data: its "prepare" mode compiles
// a configuration the way the service asks for one, and sessions on the compiled data are driven
// through their pipes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro::rime {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// Both values come from macros the build must define.
const std::string program = QIRO_RIME_PATH;
const std::string dictionary = QIRO_RIME_DICTIONARY;

// A directory made with mkdtemp, removed with its content.
class scratchDirectory {
 public:
  scratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "qiro-rime-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the buffer must be writable and path_ can be
    // set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~scratchDirectory() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  scratchDirectory(const scratchDirectory&) = delete;
  scratchDirectory& operator=(const scratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // worker is started.
  std::ofstream(path, std::ios::binary) << text;
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned on purpose: a signed byte of 0x80 or above would give a negative index. For example é
  // becomes "c3a9".
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The two profile files the service writes before a compilation and a session: the schema's
// patch (user dictionary, spelling correction, the script switch, and for stroke input the
// simplifier filter) and the schema list.
void writeProfile(const fs::path& directory, const std::string& schema, bool learn) {
  std::string patch = "patch:\n";
  patch += std::string("  translator/enable_user_dict: ") + (learn ? "true" : "false") + "\n";
  patch += "  translator/enable_correction: true\n";
  // The `/+` suffix appends to the schema's own switches instead of replacing them.
  patch += "  switches/+:\n";
  patch += "    - name: qiro_zh_simp\n";
  // States count from 0, so 1 starts the session with the second one, 汉字.
  patch += "      reset: 1\n";
  patch += "      states: [ 漢字, 汉字 ]\n";
  // Must equal the switch name above, otherwise the switch would not control the simplifier.
  patch += "  simplifier/option_name: qiro_zh_simp\n";
  if (schema == "stroke") patch += "  engine/filters/+:\n    - simplifier\n";
  writeFile(directory / (schema + ".custom.yaml"), patch);
  // A single entry keeps compilation to this schema and what it depends on.
  writeFile(directory / "default.custom.yaml", "patch:\n  schema_list:\n    - schema: " + schema + "\n");
}

// Outcome of one compilation. A failed run is stored too, so tests check run.status before using
// build().
struct preparation {
  std::string cache;
  processResult run;
  // Matches the directory the worker derives by itself in "prepare" mode.
  std::string build() const { return cache + "/build"; }
};

// Compiles a configuration once per test program: compilation takes seconds, sessions share it.
const preparation& prepared(const std::string& schema, bool learn) {
  // Static, so the compiled data outlives every test and is removed when the program ends.
  static scratchDirectory root;
  static std::map<std::string, preparation> done;
  // The learn flag changes the patch and so the compiled schema; both variants need their own
  // directory.
  const std::string key = schema + (learn ? "-learn" : "-private");
  if (auto it = done.find(key); it != done.end()) return it->second;
  const std::string cache = root.path() + "/" + key;
  // Also creates the cache directory, which the worker requires to exist.
  writeProfile(cache, schema, learn);
  processSpec spec{.path = program, .args = {dictionary, cache, schema, "prepare"}};
  auto run = runProcess(context::background().withTimeout(std::chrono::minutes(5)), spec);
  // Only a process that could not be run throws here; a non-zero exit status is kept for the test
  // to judge.
  if (!run) throw std::runtime_error(run.error().message());
  // References into a std::map stay valid when further entries are added, so callers may hold on
  // to the result.
  return done.emplace(key, preparation{cache, std::move(*run)}).first->second;
}

// One worker session over its pipes.
class session {
 public:
  // Throws when the worker cannot be started or ends without a first line, so a constructed object
  // has a running session.
  session(const std::string& privateDir, const std::string& schema, const std::string& mode,
          const std::string& build) {
    processSpec spec{.path = program, .args = {dictionary, privateDir, schema, mode, build}};
    spec.stderrMode = outputMode::inherit;
    auto child = childProcess::start(spec);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    // The state line sent at start must be read here; left in the pipe, it would be taken for the
    // answer to the first command.
    initial = read();
  }

  // Writes one line and reads one line, which keeps commands and answers paired. The tab is sent
  // even without an argument; the worker then sees an empty one.
  nlohmann::json ask(const std::string& command, const std::string& argument = "") {
    auto written = child_->writeAll(command + "\t" + argument + "\n");
    EXPECT_TRUE(written) << written.error().message();
    return read();
  }
  // Hex keeps tabs and newlines in the typed text from breaking the line format.
  nlohmann::json type(const std::string& text) { return ask("text", hex(text)); }

  // Closes standard input and returns the exit status.
  processStatus finish() {
    child_->closeStdin();
    // Reading is expected to fail here, since a worker whose input has ended has nothing left to
    // answer.
    auto rest = child_->readLine(context::background().withTimeout(std::chrono::seconds(60)));
    EXPECT_FALSE(rest) << "output after end of input: " << *rest;
    // Returns after the process has ended, so its work on the user dictionaries is complete and
    // tests may inspect the directory.
    return child_->wait();
  }

  // The state line read by the constructor, before any command was sent.
  nlohmann::json initial;

 private:
  nlohmann::json read() {
    // A generous limit against a hung worker, not a speed check.
    auto line = child_->readLine(context::background().withTimeout(std::chrono::seconds(60)));
    if (!line) throw std::runtime_error("no state line: " + line.error().message());
    auto state = nlohmann::json::parse(*line);
    for (const char* key : {"session", "revision", "consumed", "commit", "preedit", "input", "cursor",
                            "candidates", "hasMore", "appendCandidates"}) {
      EXPECT_TRUE(state.contains(key)) << key << " missing in " << *line;
    }
    return state;
  }

  std::unique_ptr<childProcess> child_;
};

std::vector<std::string> texts(const nlohmann::json& state) {
  std::vector<std::string> out;
  // A null candidate list gives an empty vector, the same as an empty array; tests that care about
  // the difference look at the JSON itself.
  if (state["candidates"].is_array()) {
    for (const auto& candidate : state["candidates"]) out.push_back(candidate["text"]);
  }
  return out;
}

std::vector<int> ids(const nlohmann::json& state) {
  std::vector<int> out;
  if (state["candidates"].is_array()) {
    for (const auto& candidate : state["candidates"]) out.push_back(candidate["id"]);
  }
  return out;
}

// The position of a candidate text in a list, or -1.
int idOf(const nlohmann::json& state, const std::string& text) {
  for (const auto& candidate : state["candidates"]) {
    // Returns the candidate's own id, which counts over the whole list, so on a later page it is
    // not the place within that page. A null list has no elements and gives -1.
    if (candidate["text"] == text) return candidate["id"];
  }
  return -1;
}

// Copies what a session left in its private directory the way the service keeps it between
// sessions: configuration (.yaml), lock files and the compiled data stay behind.
void copyLearning(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    // The relative path preserves subdirectories, since a user dictionary can be a directory of
    // several files.
    const fs::path relative = fs::relative(entry.path(), from);
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || relative.string().starts_with("build/") || name.ends_with(".yaml") ||
        name.ends_with(".lock") || name == "LOCK") {
      continue;
    }
    fs::create_directories((to / relative).parent_path());
    // copy_file() throws when the target exists, so `to` must not hold these files yet.
    fs::copy_file(entry.path(), to / relative);
  }
}

// Looks at top-level names only, with the same ".userdb" match the worker uses for its own
// removal.
bool holdsUserDictionary(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().find(".userdb") != std::string::npos) return true;
  }
  return false;
}

TEST(rimePrepare, compilesThePatchedSchemaQuietly) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  EXPECT_TRUE(luna.run.status.success()) << luna.run.describe() << "\n" << luna.run.stderrData;
  // Standard output must stay empty; engine messages belong on standard error.
  EXPECT_EQ(luna.run.stdoutData, "");
  std::ifstream compiled(luna.build() + "/luna_pinyin_simp.schema.yaml");
  std::stringstream text;
  text << compiled.rdbuf();
  // The profile patch took effect in the compiled schema.
  EXPECT_THAT(text.str(), ::testing::HasSubstr("qiro_zh_simp"));
  // A session refuses to start when this file is missing or empty, so the schema file alone is not
  // enough.
  EXPECT_GT(fs::file_size(luna.build() + "/default.yaml"), 0u);
}

TEST(rimePrepare, failsWithoutItsData) {
  scratchDirectory scratch;
  struct failure {
    std::string name;
    std::vector<std::string> args;
    // 1 means the arguments were accepted but preparing failed; 2 means they fit neither accepted
    // form.
    int exitCode;
  };
  // Gives the unknown schema a valid directory and profile, so the missing schema is the only
  // cause of failure.
  writeProfile(scratch.path() + "/cache", "no_such_schema", false);
  writeProfile(scratch.path() + "/other", "luna_pinyin_simp", false);
  const std::vector<failure> failures = {
      {"unknown schema", {dictionary, scratch.path() + "/cache", "no_such_schema", "prepare"}, 1},
      {"no dictionary directory", {scratch.path() + "/none", scratch.path() + "/other", "luna_pinyin_simp", "prepare"}, 1},
      {"no cache directory", {dictionary, scratch.path() + "/none", "luna_pinyin_simp", "prepare"}, 1},
      {"unknown mode", {dictionary, scratch.path() + "/other", "luna_pinyin_simp", "compile"}, 2},
      {"session without build directory", {dictionary, scratch.path() + "/other", "luna_pinyin_simp", "learn"}, 2},
  };
  for (const auto& f : failures) {
    auto run = runProcess(context::background().withTimeout(std::chrono::minutes(1)),
                          processSpec{.path = program, .args = f.args});
    ASSERT_TRUE(run) << f.name;
    EXPECT_EQ(run->status.exitCode, f.exitCode) << f.name << ": " << run->describe();
    EXPECT_EQ(run->stdoutData, "") << f.name;
  }
  EXPECT_FALSE(fs::exists(scratch.path() + "/cache/build/no_such_schema.schema.yaml"));
}

TEST(rimeSession, refusesToStartWithoutCompiledData) {
  // The empty directory exists, so the check that fails is the one for the compiled schema file.
  scratchDirectory scratch;
  auto run = runProcess(context::background().withTimeout(std::chrono::minutes(1)),
                        processSpec{.path = program,
                                    .args = {dictionary, scratch.path(), "luna_pinyin_simp", "learn",
                                             scratch.path() + "/build"}});
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->stdoutData, "");
  EXPECT_FALSE(fs::exists(scratch.path() + "/build")) << "a session never compiles";
}

TEST(rimeSession, typingOffersCandidatesAndSelectingCommits) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  ASSERT_TRUE(luna.run.status.success());
  scratchDirectory privateDir;
  writeProfile(privateDir.path(), "luna_pinyin_simp", true);
  session s(privateDir.path(), "luna_pinyin_simp", "learn", luna.build());
  // Null rather than an empty array: without a composition there is no candidate list.
  EXPECT_TRUE(s.initial["candidates"].is_null());
  EXPECT_EQ(s.initial["input"], "");

  auto typed = s.type("nihao");
  EXPECT_TRUE(typed["consumed"]);
  EXPECT_EQ(typed["input"], "nihao");
  EXPECT_EQ(typed["preedit"], "ni hao");
  // The cursor counts within the input "nihao", not within the preedit, whose extra space would
  // make it 6.
  EXPECT_EQ(typed["cursor"], 5);
  EXPECT_EQ(typed["commit"], "");
  // Exactly one full page, numbered from 0.
  EXPECT_EQ(ids(typed), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(typed["hasMore"]);
  const int hello = idOf(typed, "你好");
  ASSERT_GE(hello, 0) << typed.dump();

  auto selected = s.ask("select", std::to_string(hello));
  EXPECT_EQ(selected["commit"], "你好");
  EXPECT_EQ(selected["input"], "");
  EXPECT_TRUE(selected["candidates"].is_null());

  // The next command commits nothing again.
  EXPECT_EQ(s.ask("state")["commit"], "");
  EXPECT_EQ(s.finish().exitCode, 0);
}

TEST(rimeSession, morePagesContinueTheCandidateIds) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  ASSERT_TRUE(luna.run.status.success());
  scratchDirectory privateDir;
  // No profile is written here: the session takes its configuration from the compiled data.
  session s(privateDir.path(), "luna_pinyin_simp", "learn", luna.build());
  const auto first = s.type("nihao");
  // The argument is the index of the first candidate wanted, directly after the ids 0 to 9 of the
  // first page.
  auto more = s.ask("more", "10");
  EXPECT_TRUE(more["appendCandidates"]);
  EXPECT_EQ(ids(more), (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  for (const auto& text : texts(more)) EXPECT_THAT(texts(first), Not(Contains(text)));
  EXPECT_EQ(more["input"], "nihao");
  const std::string picked = more["candidates"][0]["text"];
  // Any other command answers with the first page again; the appended ids stay selectable.
  auto state = s.ask("state");
  EXPECT_FALSE(state["appendCandidates"]);
  EXPECT_EQ(ids(state).front(), 0);
  // Picking a single character of a longer reading narrows the composition to the rest.
  auto narrowed = s.ask("select", "10");
  EXPECT_EQ(narrowed["commit"], "");
  EXPECT_THAT(narrowed["preedit"].get<std::string>(), ::testing::StartsWith(picked));
  ASSERT_FALSE(texts(narrowed).empty()) << narrowed.dump();
  const std::string rest = narrowed["candidates"][0]["text"];
  // Nothing was committed at the first pick; once the rest of the reading is chosen, both parts
  // arrive together.
  EXPECT_EQ(s.ask("select", "0")["commit"], picked + rest);
  EXPECT_EQ(s.finish().exitCode, 0);
}

TEST(rimeSession, editingCommands) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  ASSERT_TRUE(luna.run.status.success());
  scratchDirectory privateDir;
  session s(privateDir.path(), "luna_pinyin_simp", "learn", luna.build());

  s.type("nihao");
  // Puts the cursor between "ni" and "hao", so the BackSpace below removes the "i" and leaves the
  // cursor at 1.
  auto moved = s.ask("cursor", "2");
  EXPECT_EQ(moved["cursor"], 2);
  EXPECT_EQ(moved["input"], "nihao");
  auto erased = s.ask("key", "65288");  // BackSpace removes the letter before the cursor
  EXPECT_EQ(erased["input"], "nhao");
  EXPECT_EQ(erased["cursor"], 1);
  auto cleared = s.ask("reset");
  EXPECT_EQ(cleared["input"], "");
  EXPECT_TRUE(cleared["candidates"].is_null());

  s.type("nihao");
  auto committed = s.ask("commit");
  EXPECT_NE(committed["commit"], "");
  EXPECT_EQ(committed["input"], "");

  // Punctuation outside a composition is converted and committed at once.
  EXPECT_EQ(s.type(",")["commit"], "，");
  // Text the engine does not take is left to the editor, whole.
  auto untouched = s.type("é");
  EXPECT_FALSE(untouched["consumed"]);
  EXPECT_EQ(untouched["commit"], "");
  // A malformed argument changes nothing.
  EXPECT_FALSE(s.ask("text", "zz")["consumed"]);
  EXPECT_FALSE(s.ask("cursor", "-1")["consumed"]);
  EXPECT_FALSE(s.ask("select", "9999")["consumed"]);
  // Space takes the first candidate, Escape drops the composition.
  s.type("nihao");
  // 32 is the space keysym, equal to its ASCII code; 65307 below is 0xff1b, Escape.
  EXPECT_EQ(s.ask("key", "32")["commit"], "你好");
  s.type("ni");
  EXPECT_EQ(s.ask("key", "65307")["input"], "");
  EXPECT_EQ(s.finish().exitCode, 0);
}

TEST(rimeSession, learningTravelsOnlyThroughThePrivateDirectoryFiles) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  ASSERT_TRUE(luna.run.status.success());
  std::string rare;
  int rareId = -1;
  scratchDirectory first;
  writeProfile(first.path(), "luna_pinyin_simp", true);
  {
    session s(first.path(), "luna_pinyin_simp", "learn", luna.build());
    const auto typed = s.type("nihao");
    // The fourth candidate is chosen so that it has room to move up after being learned.
    rareId = 3;
    rare = typed["candidates"][rareId]["text"];
    EXPECT_EQ(s.ask("select", std::to_string(rareId))["commit"], rare);
    // Waiting for the exit matters: the user dictionary is complete only after the engine has
    // closed it.
    EXPECT_EQ(s.finish().exitCode, 0);
  }
  ASSERT_TRUE(holdsUserDictionary(first.path()));

  scratchDirectory second;
  writeProfile(second.path(), "luna_pinyin_simp", true);
  copyLearning(first.path(), second.path());
  {
    session s(second.path(), "luna_pinyin_simp", "learn", luna.build());
    // A smaller id means a higher rank, so the learned text must now come before position 3.
    EXPECT_LT(idOf(s.type("nihao"), rare), rareId) << "the earlier choice ranks higher";
    EXPECT_EQ(s.finish().exitCode, 0);
  }
  scratchDirectory fresh;
  {
    session s(fresh.path(), "luna_pinyin_simp", "learn", luna.build());
    // The same build directory served both learning sessions, so an unchanged rank shows that they
    // left no learning in it.
    EXPECT_EQ(idOf(s.type("nihao"), rare), rareId) << "nothing learned without the files";
    EXPECT_EQ(s.finish().exitCode, 0);
  }
}

TEST(rimeSession, privateSessionLeavesNothingLearned) {
  const auto& luna = prepared("luna_pinyin_simp", true);
  ASSERT_TRUE(luna.run.status.success());
  scratchDirectory privateDir;
  std::string rare;
  {
    // Even on data compiled for learning, a private session keeps no user dictionary.
    session s(privateDir.path(), "luna_pinyin_simp", "private", luna.build());
    rare = s.type("nihao")["candidates"][3]["text"];
    EXPECT_EQ(s.ask("select", "3")["commit"], rare);
    EXPECT_EQ(s.finish().exitCode, 0);
  }
  EXPECT_FALSE(holdsUserDictionary(privateDir.path()));
  scratchDirectory next;
  // Carries over whatever the private session left, so the learning session below would reveal a
  // trace as a changed rank.
  copyLearning(privateDir.path(), next.path());
  session s(next.path(), "luna_pinyin_simp", "learn", luna.build());
  EXPECT_EQ(idOf(s.type("nihao"), rare), 3);
  EXPECT_EQ(s.finish().exitCode, 0);
}

TEST(rimeSession, strokeInput) {
  // Uses the variant compiled without a user dictionary, unlike the private session on learning
  // data above.
  const auto& stroke = prepared("stroke", false);
  ASSERT_TRUE(stroke.run.status.success()) << stroke.run.describe() << "\n" << stroke.run.stderrData;
  EXPECT_GT(fs::file_size(stroke.build() + "/stroke.schema.yaml"), 0u);
  scratchDirectory privateDir;
  writeProfile(privateDir.path(), "stroke", false);
  session s(privateDir.path(), "stroke", "private", stroke.build());
  // "h" is the horizontal stroke; its character comes first.
  auto typed = s.type("h");
  EXPECT_EQ(typed["input"], "h");
  EXPECT_EQ(idOf(typed, "一"), 0) << typed.dump();
  // A single stroke covers the whole input, so this selection commits at once.
  EXPECT_EQ(s.ask("select", "0")["commit"], "一");
  EXPECT_EQ(s.finish().exitCode, 0);
  EXPECT_FALSE(holdsUserDictionary(privateDir.path()));
}

}  // namespace
}  // namespace qiro::rime
