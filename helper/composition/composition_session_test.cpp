// The conversion session against a scripted worker: the protocol it speaks, every check on the
// editor's commands and on the worker's answers, the owner rule and the learning profile.

#include "helper/composition/composition_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "helper/base/files.h"
#include "helper/composition/rime_preparation.h"
#include "tests/support/result_text.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A worker speaking the line protocol. It logs its arguments and every command line; typed text
// becomes the reading, with ten candidates per page. Some readings make it misbehave. In
// learning mode it keeps what was committed in learned.txt, and reports a restored learned.txt
// as its first candidate.
const char* scriptedWorker = R"PY(#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
log = open(LOG, "a")
log.write("args " + " ".join(args) + "\n"); log.flush()
private, mode = (args[1], args[2]) if ENGINE == "mozc" else (args[1], args[3])
learned_path = os.path.join(private, "learned.txt")
learned = open(learned_path).read() if os.path.exists(learned_path) else ""
state = {"session": "worker", "revision": 7, "consumed": True, "commit": "", "preedit": "", "input": "",
         "cursor": 0, "candidates": None, "hasMore": False, "appendCandidates": False}
if learned:
    state["candidates"] = [{"id": 0, "text": learned, "comment": "learned"}]
def page(start):
    return [{"id": i, "text": state["input"] + str(i), "comment": ""} for i in range(start, start + 10)]
def send(s):
    sys.stdout.write(json.dumps(s, ensure_ascii=False) + "\n"); sys.stdout.flush()
send(state)
committed = []
for line in sys.stdin:
    command, _, argument = line.rstrip("\n").partition("\t")
    log.write(command + "|" + argument + "\n"); log.flush()
    state["commit"] = ""; state["appendCandidates"] = False
    if command == "text":
        text = bytes.fromhex(argument).decode()
        if text == "mute": continue
        if text == "quit": sys.exit(3)
        if text == "huge":
            sys.stdout.write("x" * 1100000 + "\n"); sys.stdout.flush(); continue
        state["input"] += text; state["preedit"] = state["input"]; state["cursor"] = len(state["input"])
        state["candidates"] = page(0); state["hasMore"] = True
        if text == "many": state["candidates"] = page(0) + [{"id": i, "text": "x", "comment": ""} for i in range(10, 257)]
        if text == "dupe": state["candidates"][1]["id"] = 0
        if text == "far": state["cursor"] = 99
        if text == "bare": state["candidates"] = None
    elif command == "more":
        state["candidates"] = None if state["input"].endswith("bare") else page(int(argument))
        if state["input"].endswith("overlap"): state["candidates"] = page(int(argument) - 5)
        state["appendCandidates"] = True
    elif command == "select":
        state["commit"] = state["input"] + argument; committed.append(state["commit"])
        state["input"] = ""; state["preedit"] = ""; state["cursor"] = 0; state["candidates"] = None; state["hasMore"] = False
    elif command == "cursor":
        state["cursor"] = int(argument)
    elif command == "reset":
        state["input"] = ""; state["preedit"] = ""; state["cursor"] = 0; state["candidates"] = None; state["hasMore"] = False
    send(state)
if mode == "learn" and committed:
    open(learned_path, "w").write(learned + "".join(committed))
)PY";

// Every test gets its own temporary directory tree and a session object that session() builds on
// first use. A test that changes settings or writes another worker must do so before that first
// call.
class CompositionSessionTest : public ::testing::Test {
 protected:
  // The member initialisers have already derived the paths from dir when this body runs. Only the
  // Japanese worker is written here; a test that starts a Chinese session first calls
  // writeRecordingRime. The memory directory has to exist, because fs::is_empty throws on a
  // missing path.
  CompositionSessionTest() {
    fs::create_directories(memory);
    fs::create_directories(dataRoot + "/chinese");
    testing::writeTextFile(dataRoot + "/japanese/mozc.data", "dictionary\n");
    writeWorker("mozc");
    settings.workerDirectory = workers;
    settings.dataRoot = dataRoot;
    settings.dataDirectory = dataDirectory;
    settings.memoryRoot = memory;
    settings.startLimit = 20s;
    settings.commandLimit = 5s;
    // With a key in the codec, non-private sessions learn. The test for sessions without learning
    // clears it again.
    EXPECT_TRUE(codec.setKey(std::string(32, 'k')).has_value());
  }

  // The script's first line has to stay the "#!" line, so the two assignments go in right after
  // the first newline, ahead of the line that opens LOG. The path lands in a Python string literal
  // unescaped, so it must hold no quote or backslash.
  void writeWorker(const std::string& engine) {
    std::string script = scriptedWorker;
    script.insert(script.find('\n') + 1, "LOG = \"" + workerLog + "\"\nENGINE = \"" + engine + "\"\n");
    testing::writeExecutable(workers + "/qiro-keyboard-" + engine, script);
  }

  // The session keeps its own copy of settings, so a change made after the first call has no
  // effect. The codec is passed by pointer instead: clearing its key still reaches a session that
  // is already built.
  compositionSession& session() {
    if (!built) built = std::make_unique<compositionSession>(&codec, settings);
    return *built;
  }

  // Starts a Japanese session for owner and returns its state.
  json startJapanese(const std::string& owner = ":1.7", bool privateSession = false) {
    // "JA" with "qwerty" passes the engine choice and needs just the dictionary file and the
    // worker from the constructor. On failure the helper returns a null json, and the test goes on
    // after a recorded failure.
    auto started = session().start(owner, "JA", "qwerty", privateSession);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    return started ? json::parse(*started) : json();
  }

  // Sends a command under the id and revision held in the given state. Passing an older state is
  // therefore how a test issues a stale command, and passing the latest one continues the session.
  result<json> update(const json& state, const std::string& command, const std::string& argument,
                      const std::string& owner = ":1.7") {
    auto next = session().update(owner, state["session"], state["revision"], command, argument);
    if (!next) return fail(next.error());
    return json::parse(*next);
  }

  // The worker flushes a command's line to the log before it answers, so the line is already
  // readable once update has returned. Before a worker has run there is no log, which counts as no
  // lines.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(workerLog) ? testing::readTextFile(workerLog) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A Chinese worker whose prepare mode only records its runs ("prepare SCHEMA" in the log) and
  // produces the compiled schema.
  void writeRecordingRime() {
    // Starts from the ordinary Rime script and overwrites it with a version that handles the
    // prepare mode first.
    writeWorker("rime");
    std::string script = testing::readTextFile(workers + "/qiro-keyboard-rime");
    // The searched text is 19 characters long, so the insertion lands at the end of that line,
    // before the log is opened. A prepare run exits there and leaves no "args" line, which keeps
    // compilations and session starts apart in the log.
    script.insert(script.find("args = sys.argv[1:]") + 19,
                  "\nif sys.argv[4] == 'prepare':\n"
                  "    open(LOG, 'a').write('prepare ' + sys.argv[3] + '\\n')\n"
                  "    os.makedirs(sys.argv[2] + '/build', exist_ok=True)\n"
                  "    open(sys.argv[2] + '/build/' + sys.argv[3] + '.schema.yaml', 'w').write('schema')\n"
                  "    sys.exit(0)\n");
    testing::writeExecutable(workers + "/qiro-keyboard-rime", script);
  }

  // Counts prepare runs over the whole log, which the workers open for appending. The number
  // therefore grows across sessions, and tests compare it with an earlier total.
  size_t compilations() {
    size_t count = 0;
    for (const std::string& line : logLines()) count += line.starts_with("prepare ") ? 1 : 0;
    return count;
  }

  // The Japanese profile. It exists only after a learning session has ended cleanly, so its
  // absence is how tests see that learning was dropped.
  std::string historyFile() const { return dataDirectory + "/composition/mozc-history.enc"; }

  // Declared first because the paths below are built from it. Members are destroyed in reverse
  // order, so built closes its session while the directory and the codec still exist.
  testing::tempDirectory dir{"qiro-composition"};
  std::string workers = dir.path() + "/libexec";
  std::string dataRoot = dir.path() + "/content/composition";
  std::string dataDirectory = dir.path() + "/data";
  // Stands in for the shared memory root. Sessions create their private directories in it, so an
  // empty directory means that none was left behind.
  std::string memory = dir.path() + "/shm";
  // Lies outside the private directories, so the record of a worker survives the end of its
  // session.
  std::string workerLog = dir.path() + "/worker.log";
  compositionSettings settings;
  secureFileCodec codec;
  std::unique_ptr<compositionSession> built;
};

// The scheme has an effect only on the qwerty rows for Chinese. Japanese leaves the schema empty,
// and stroke stays "stroke" even when the scheme says "Natural".
TEST(CompositionEngineTest, LanguageAndLayoutChooseTheWorkerAndSchema) {
  struct row {
    std::string language, layout, scheme, engine, schema;
  };
  // With FullPinyin the language decides between two schemas: ZH gives luna_pinyin_simp and
  // ZH_HANT gives luna_pinyin. For stroke both languages share one schema.
  const std::vector<row> rows = {
      {"JA", "12key-number", "FullPinyin", "mozc", ""},
      {"ZH", "qwerty", "FullPinyin", "rime", "luna_pinyin_simp"},
      {"ZH_HANT", "qwerty", "FullPinyin", "rime", "luna_pinyin"},
      {"ZH", "qwerty", "FlyPY", "rime", "double_pinyin_flypy"},
      {"ZH", "stroke", "Natural", "rime", "stroke"},
      {"ZH_HANT", "stroke", "FullPinyin", "rime", "stroke"},
  };
  for (const row& r : rows) {
    compositionOptions options;
    options.pinyinScheme = r.scheme;
    auto chosen = chooseCompositionEngine(r.language, r.layout, options);
    ASSERT_TRUE(chosen.has_value()) << r.language << " " << r.layout;
    EXPECT_EQ(chosen->name, r.engine);
    EXPECT_EQ(chosen->schema, r.schema) << r.language << " " << r.layout << " " << r.scheme;
  }
  // A Chinese layout for Japanese, a Japanese layout for Chinese, a language in lower case and an
  // unknown language. The third pair shows that language names are compared with their case.
  for (const auto& [language, layout] : std::vector<std::pair<std::string, std::string>>{
           {"JA", "stroke"}, {"ZH", "12key"}, {"ja", "qwerty"}, {"KO", "qwerty"}}) {
    auto refused = chooseCompositionEngine(language, layout, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "unsupported conversion language or layout");
  }
}

TEST(CompositionStateTest, AnswersAreCheckedBeforeTheyAreUsed) {
  // Folds both stages into one string: a "decode: " prefix means the line never became a state, a
  // bare message means the decoded state was refused. The expectations below can thus tell which
  // stage stopped an answer.
  const auto check = [](const std::string& line) -> std::string {
    auto state = decodeCompositionState(line);
    if (!state) return "decode: " + state.error().message();
    auto ok = checkCompositionState(*state);
    return ok ? "ok" : ok.error().message();
  };
  // Builds 257 candidates, one more than the limit of 256. Their ids run from 0 to 256 without a
  // repeat, so the count is the only thing wrong with the answer.
  std::string many = R"({"candidates":[)";
  for (int i = 0; i < 257; ++i) many += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
  many += "]}";
  // For this preedit and input, 4 is the last cursor accepted; the next case moves it to 5 and is
  // refused.
  EXPECT_EQ(check(R"({"preedit":"nǐ","input":"ni","cursor":4,"candidates":null})"), "ok");
  EXPECT_EQ(check(R"({"preedit":"nǐ","input":"ni","cursor":5})"), "invalid conversion response");
  EXPECT_EQ(check(R"({"cursor":-1})"), "invalid conversion response");
  EXPECT_EQ(check(many), "invalid conversion response");
  // The limit applies to commit and preedit together. 40000 + 25537 is 65537, one byte over 64
  // KiB, though neither text exceeds it alone; the next case adds up to exactly 65536 and passes.
  EXPECT_EQ(check(R"({"commit":")" + std::string(40000, 'a') + R"(","preedit":")" + std::string(25537, 'b') + "\"}"),
            "invalid conversion response");
  EXPECT_EQ(check(R"({"commit":")" + std::string(40000, 'a') + R"(","preedit":")" + std::string(25536, 'b') + "\"}"),
            "ok");
  // Bytes that are not UTF-8 arrive as U+FFFD through the JSON decoding; text handed over
  // directly is checked as it is.
  EXPECT_EQ(decodeCompositionState("{\"commit\":\"\xff\"}")->commit, "\xef\xbf\xbd");
  // Decoding would replace the bad byte, so the UTF-8 check can be reached only with a state
  // filled in directly.
  compositionState raw;
  raw.preedit = "\xff";
  EXPECT_EQ(checkCompositionState(raw).error().message(), "invalid conversion response");
  // Cleared so that the candidate is the only fault left. Its comment ends in the first byte of a
  // two-byte character, which shows that comments are checked as well as texts.
  raw.preedit.clear();
  raw.candidates = std::vector<compositionCandidate>{{1, "ok", "\xc3"}};
  EXPECT_EQ(checkCompositionState(raw).error().message(), "invalid conversion candidate");
  EXPECT_EQ(check(R"({"candidates":[{"id":1,"text":"a"},{"id":1,"text":"b"}]})"), "invalid conversion candidate");
  // A value of the wrong JSON type is a decoding error. The cursor "1" is not converted to a
  // number, and an object is not taken for an empty candidate list.
  EXPECT_TRUE(check(R"({"cursor":"1"})").starts_with("decode: "));
  EXPECT_TRUE(check(R"({"candidates":{}})").starts_with("decode: "));
  EXPECT_TRUE(check("not json").starts_with("decode: "));

  // What the editor receives: every key, candidates null when the worker sent none.
  compositionState state;
  state.session = "ab";
  state.revision = 3;
  state.candidates = std::vector<compositionCandidate>{{4, "日本", "にほん"}};
  // Compared as a whole string, so the order of the keys and the unescaped Japanese text are fixed
  // too, not just the values.
  EXPECT_EQ(*encodeCompositionState(state),
            R"({"session":"ab","revision":3,"consumed":false,"commit":"","preedit":"","input":"","cursor":0,)"
            R"("candidates":[{"id":4,"text":"日本","comment":"にほん"}],"hasMore":false,"appendCandidates":false})");
  // A list that is not set must arrive as null and not as [], or the editor could not tell "none
  // sent" from "sent an empty list".
  state.candidates.reset();
  EXPECT_NE(encodeCompositionState(state)->find(R"("candidates":null)"), std::string::npos);
}

TEST_F(CompositionSessionTest, CommandsReachTheWorkerAndRevisionsCount) {
  const json initial = startJapanese();
  EXPECT_EQ(initial["session"].get<std::string>().size(), 32u);
  // The scripted worker reports session "worker" and revision 7. The editor gets neither: the id
  // is a 32-character one made for this session, and counting starts at 0.
  EXPECT_EQ(initial["revision"], 0);  // whatever the worker said
  const std::vector<std::string> started = logLines();
  ASSERT_FALSE(started.empty());
  // The worker's arguments begin with the dictionary and the private directory, which lies under
  // the configured memory root.
  EXPECT_TRUE(started[0].starts_with("args " + dataRoot + "/japanese/mozc.data " + memory + "/qiro-conversion-"))
      << started[0];
  EXPECT_TRUE(started[0].ends_with(" learn qwerty")) << started[0];  // no flags through start

  auto typed = update(initial, "text", "abc");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  EXPECT_EQ((*typed)["revision"], 1);
  EXPECT_EQ((*typed)["session"], initial["session"]);
  EXPECT_EQ((*typed)["candidates"].size(), 10u);
  // Text crosses the line protocol as hexadecimal bytes, so "abc" becomes 616263. A tab or newline
  // in typed text could otherwise split the command or end its line.
  EXPECT_EQ(logLines().back(), "text|616263");

  // The previous revision is stale; nothing reaches the worker.
  auto stale = update(initial, "state", "");
  // The state passed here still says revision 0, while the text command has moved the session to
  // 1.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "conversion session is no longer current");
  EXPECT_EQ(logLines().back(), "text|616263");

  // The argument is the number of candidates already held. The editor has ten, so the next page
  // starts at 10.
  auto more = update(*typed, "more", "10");
  ASSERT_TRUE(more.has_value()) << more.error().message();
  // The worker sends just the ids 10 to 19 and marks them as an addition. The session joins them
  // to the ten it holds and clears the mark, because the editor then receives the complete list.
  ASSERT_EQ((*more)["candidates"].size(), 20u);
  EXPECT_EQ((*more)["candidates"][19]["id"], 19);
  EXPECT_EQ((*more)["appendCandidates"], false);

  // The argument is parsed and written out anew, so "+013" reaches the worker as 13. That
  // candidate came with the second page, which shows that selection is checked against the joined
  // list.
  auto selected = update(*more, "select", "+013");
  ASSERT_TRUE(selected.has_value()) << selected.error().message();
  EXPECT_EQ(logLines().back(), "select|13");
  EXPECT_EQ((*selected)["commit"], "abc13");
  // Text, page and selection make three accepted commands. The stale one in between did not count.
  EXPECT_EQ((*selected)["revision"], 3);

  auto cursor = update(*selected, "text", "日本");
  ASSERT_TRUE(cursor.has_value());
  // The reading has two characters in six bytes, and the scripted worker counts characters, so 2
  // is its end.
  auto moved = update(*cursor, "cursor", "2");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(logLines().back(), "cursor|2");
  // The script has no branch for keys and answers with its unchanged state. What matters here is
  // that the number is accepted and passed on as it stands.
  ASSERT_TRUE(update(*moved, "key", "65293").has_value());
  EXPECT_EQ(logLines().back(), "key|65293");
}

TEST_F(CompositionSessionTest, AppendingNothingToNoListKeepsTheListNull) {
  const json initial = startJapanese();
  // For this text the worker sends no list but still reports that more candidates exist, so a page
  // may be asked for while none is held.
  auto typed = update(initial, "text", "bare");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  ASSERT_TRUE((*typed)["candidates"].is_null());
  // No candidates are held, so the page has to start at 0. The worker answers this one with null
  // as well, and joining nothing to nothing must not turn into an empty array.
  auto more = update(*typed, "more", "0");
  ASSERT_TRUE(more.has_value()) << more.error().message();
  EXPECT_EQ(logLines().back(), "more|0");
  EXPECT_TRUE((*more)["candidates"].is_null()) << more->dump();
  EXPECT_EQ((*more)["appendCandidates"], false);
}

TEST_F(CompositionSessionTest, APageRepeatingIdsOfTheListEndsTheSession) {
  const json initial = startJapanese();
  // Commits something first. Without a selection the worker would have nothing to save, and the
  // missing profile at the end would prove nothing.
  auto learned = update(initial, "text", "w");
  ASSERT_TRUE(learned.has_value());
  auto selected = update(*learned, "select", "1");
  ASSERT_TRUE(selected.has_value());
  auto typed = update(*selected, "text", "overlap");
  ASSERT_TRUE(typed.has_value()) << typed.error().message();
  // Ids 0..9, then a page of 5..14: "select 7" would no longer name one candidate.
  auto more = update(*typed, "more", "10");
  ASSERT_FALSE(more.has_value()) << more->dump();
  EXPECT_EQ(more.error().message(), "invalid conversion candidate");
  // The revision in typed was current before the failed page, so this refusal shows that the
  // session itself is gone.
  EXPECT_EQ(testing::errorText(update(*typed, "select", "7")), "conversion session is no longer current");
  EXPECT_FALSE(fs::exists(historyFile()));  // a failed session keeps no learning
}

TEST_F(CompositionSessionTest, RefusedCommandsLeaveTheSessionAsItWas) {
  const json initial = startJapanese();
  auto typed = update(initial, "text", "ab");
  ASSERT_TRUE(typed.has_value());
  struct refusal {
    std::string command, argument, message;
  };
  // After "ab" the session holds candidates 0 to 9 and a reading of two characters. So select 10
  // and cursor 3 lie one past the end, and a page starting at 9 does not match the ten held. The
  // text with a zero byte needs its explicit length, or the string would stop at "a".
  const std::vector<refusal> refusals = {
      {"key", "65", "unsupported conversion key"},
      {"key", "032", "unsupported conversion key"},
      {"text", "", "invalid conversion text"},
      {"text", std::string(4097, 'a'), "invalid conversion text"},
      {"text", "\xff", "invalid conversion text"},
      {"text", std::string("a\0b", 3), "invalid conversion text"},
      {"more", "9", "invalid candidate page"},
      {"more", "ten", "invalid candidate page"},
      {"select", "10", "conversion candidate is no longer current"},
      {"select", "x", "conversion candidate is no longer current"},
      {"cursor", "-1", "invalid reading cursor"},
      {"cursor", "x", "invalid reading cursor"},
      {"cursor", "3", "invalid reading cursor"},
      {"jump", "", "unsupported conversion command"},
  };
  const size_t logged = logLines().size();
  for (const refusal& r : refusals) {
    // All cases reuse the state from before the loop. That works only because a refused command
    // leaves the revision alone; if it counted, the second case would fail as stale instead of
    // with its own message.
    auto refused = update(*typed, r.command, r.argument);
    ASSERT_FALSE(refused.has_value()) << r.command << " " << r.argument;
    EXPECT_EQ(refused.error().message(), r.message) << r.command << " " << r.argument;
  }
  EXPECT_EQ(logLines().size(), logged);  // nothing was sent
  // Still running at the same revision; a page needs hasMore.
  auto reset = update(*typed, "reset", "ignored");
  // The argument of reset is dropped before the command is sent, hence the empty field after the
  // bar.
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  EXPECT_EQ(logLines().back(), "reset|");
  // Page 0 would match the empty list, so the refusal comes from hasMore, which the reset turned
  // off.
  auto noPage = update(*reset, "more", "0");
  ASSERT_FALSE(noPage.has_value());
  EXPECT_EQ(noPage.error().message(), "invalid candidate page");
}

TEST_F(CompositionSessionTest, AFaultyWorkerEndsTheSessionAndItsLearning) {
  // The "mute" case waits out the whole limit, so a shorter one keeps the test quick. It must be
  // set before the first start, when the session copies its settings.
  settings.commandLimit = 1s;
  struct fault {
    std::string text, message;
  };
  // How the script provokes them: "many" sends 257 candidates, "dupe" gives the second one id 0,
  // "far" puts the cursor at 99, "mute" sends no answer, "quit" exits and "huge" writes a line of
  // 1,100,000 characters.
  const std::vector<fault> faults = {
      {"many", "invalid conversion response"},
      {"dupe", "invalid conversion candidate"},
      {"far", "invalid conversion response"},
      {"mute", "conversion worker did not respond"},
      {"quit", "conversion worker stopped"},
      // An answer longer than a line may be stops the worker at once, not after the time limit.
      {"huge", "conversion worker stopped"},
  };
  // The same session object serves every round, so each start also shows that a failure left
  // nothing that blocks the next worker.
  for (const fault& f : faults) {
    SCOPED_TRACE(f.text);
    const json initial = startJapanese();
    // Typing and selecting gives the worker something to save, so that a missing profile below
    // means the learning was dropped.
    auto learnedSomething = update(initial, "text", "w");
    ASSERT_TRUE(learnedSomething.has_value());
    auto selected = update(*learnedSomething, "select", "1");
    ASSERT_TRUE(selected.has_value());
    auto failed = update(*selected, "text", f.text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), f.message);
    // Uses the last state that was accepted, so the command would be current if the session were
    // still alive.
    auto after = update(*selected, "state", "");
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "conversion session is no longer current");
    EXPECT_FALSE(fs::exists(historyFile()));  // the learning of a failed session is dropped
    EXPECT_TRUE(fs::is_empty(memory));        // its private directory is gone
  }
}

TEST_F(CompositionSessionTest, LearningIsKeptEncryptedBetweenSessions) {
  json state = startJapanese();
  auto typed = update(state, "text", "kana");
  ASSERT_TRUE(typed.has_value());
  // Commits "kana4", the reading followed by the candidate's number. The worker writes it to
  // learned.txt only once its input ends.
  ASSERT_TRUE(update(*typed, "select", "4").has_value());
  // The profile is checked right after this call, so end may return only when the worker has
  // finished and its learning is stored.
  EXPECT_TRUE(session().end(":1.7", state["session"]));
  ASSERT_TRUE(fs::exists(historyFile()));
  const std::string stored = testing::readTextFile(historyFile());
  EXPECT_EQ(stored.find("kana4"), std::string::npos);  // not in the clear
  EXPECT_TRUE(fs::is_empty(memory));

  const json again = startJapanese();
  ASSERT_TRUE(again["candidates"].is_array());
  // The script offers a restored learned.txt as its first candidate. Finding the text here means
  // that the stored profile was decrypted into the new private directory before the worker
  // started.
  EXPECT_EQ(again["candidates"][0]["text"], "kana4");

  // A private session neither restores nor keeps anything.
  EXPECT_TRUE(session().end(":1.7", again["session"]));
  const json privateSession = startJapanese(":1.7", /*privateSession=*/true);
  // The profile is still on disk, so null shows that it was not restored for this session.
  EXPECT_TRUE(privateSession["candidates"].is_null());
  bool sawPrivate = false;
  for (const std::string& line : logLines()) sawPrivate = sawPrivate || line.ends_with(" private qwerty");
  EXPECT_TRUE(sawPrivate);
}

TEST_F(CompositionSessionTest, WithoutALearnedDataKeyEverySessionIsPrivate) {
  // The key goes before the first start, because a session's mode is settled when its worker
  // starts: the word "private" is one of the worker's arguments.
  codec.clearKey();
  const json state = startJapanese();
  EXPECT_TRUE(logLines()[0].ends_with(" private qwerty")) << logLines()[0];
  auto typed = update(state, "text", "a");
  ASSERT_TRUE(update(*typed, "select", "0").has_value());
  session().close();
  // Even a clean end after a selection writes nothing; the directory for the profiles is not
  // created either.
  EXPECT_FALSE(fs::exists(dataDirectory + "/composition"));
}

TEST_F(CompositionSessionTest, OneEditorOwnsTheSession) {
  const json first = startJapanese(":1.7");
  // A running session is not taken over: the newcomer is refused, and the first editor's state
  // stays valid for the commands below.
  auto refused = session().start(":1.9", "JA", "qwerty", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "conversion session belongs to another editor");
  auto nameless = session().start("", "JA", "qwerty", false);
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().message(), "conversion session belongs to another editor");
  // The other editor cannot drive or end it either.
  EXPECT_FALSE(update(first, "state", "", ":1.9").has_value());
  EXPECT_FALSE(session().end(":1.9", first["session"]));
  // The right owner with an empty session id ends nothing; both must match.
  EXPECT_FALSE(session().end(":1.7", ""));

  session().ownerDisconnected(":1.8");  // someone else left: nothing changes
  EXPECT_TRUE(update(first, "state", "").has_value());
  session().ownerDisconnected(":1.7");
  // The other editor gets in now because the departure of the owner ended its session.
  const json second = startJapanese(":1.9");
  EXPECT_NE(second["session"], first["session"]);
  // The same editor starting again replaces its own session.
  const json third = startJapanese(":1.9");
  // Both states are at revision 0, so the revision cannot tell them apart. The session id is what
  // makes the earlier one stale.
  EXPECT_FALSE(update(second, "state", "", ":1.9").has_value());
  EXPECT_TRUE(update(third, "state", "", ":1.9").has_value());
}

TEST_F(CompositionSessionTest, AnEditorThatLeftGetsNoSession) {
  std::set<std::string> gone;
  // Set before session() is first called, since the callback is copied with the settings. The
  // lambda refers to gone, so names added later take effect at the next start.
  settings.ownerConnected = [&gone](const std::string& owner) { return gone.count(owner) == 0; };
  const json first = startJapanese(":1.7");
  // Its departure was handled while its next start waited: that start makes nothing and ends
  // what the editor still had, so that another editor is not locked out.
  gone.insert(":1.7");
  // For a connected editor this start would simply replace its own session. The callback now
  // reports it as gone, so it is refused.
  auto late = session().start(":1.7", "JA", "qwerty", false);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "conversion session belongs to another editor");
  EXPECT_FALSE(update(first, "state", "").has_value());
  // A different editor can start at once, which would fail with the ownership error if the old
  // session were still held.
  const json other = startJapanese(":1.9");
  EXPECT_TRUE(update(other, "state", "", ":1.9").has_value());
}

TEST_F(CompositionSessionTest, StartNeedsItsDictionaryAndWorker) {
  fs::remove(dataRoot + "/japanese/mozc.data");
  // Something exists at the path, so a mere existence test would pass; the start has to insist on
  // a regular file.
  fs::create_directories(dataRoot + "/japanese/mozc.data");  // a directory is not the dictionary
  auto missing = session().start(":1.7", "JA", "qwerty", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "download the conversion dictionary first");
  fs::remove_all(dataRoot + "/chinese");
  // No Rime worker was written for this test, yet the message names the dictionary. The dictionary
  // is thus looked at before the worker.
  auto chinese = session().start(":1.7", "ZH", "qwerty", false);
  ASSERT_FALSE(chinese.has_value());
  EXPECT_EQ(chinese.error().message(), "download the conversion dictionary first");
  // The Japanese dictionary is still a directory here, so this message shows that language and
  // layout are judged first of all.
  auto unsupported = session().start(":1.7", "JA", "stroke", false);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported conversion language or layout");

  fs::remove_all(dataRoot + "/japanese/mozc.data");
  testing::writeTextFile(dataRoot + "/japanese/mozc.data", "dictionary\n");
  // With the dictionary back in place, the missing worker is the only obstacle. The failed start
  // must also leave no private directory in memory.
  fs::remove(workers + "/qiro-keyboard-mozc");
  auto noWorker = session().start(":1.7", "JA", "qwerty", false);
  ASSERT_FALSE(noWorker.has_value());
  EXPECT_EQ(noWorker.error().message(), "conversion engine is unavailable");
  EXPECT_TRUE(fs::is_empty(memory));
}

TEST_F(CompositionSessionTest, OptionsGiveTheJapaneseWorkerItsFlags) {
  compositionOptions options;
  options.halfWidthSpace = true;
  // Only halfWidthSpace was changed, so "toggle" in the expected argument comes from the default
  // options and "half" from this one.
  auto started = session().startOptions(":1.7", "JA", "12key", false, options, /*mozcFlags=*/true);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(logLines()[0].ends_with(" learn 12key toggle,half")) << logLines()[0];
}

TEST_F(CompositionSessionTest, ChineseSessionsRunOnAPreparedDictionary) {
  // Must come before the first Chinese start, because the constructor writes only the Japanese
  // worker.
  writeRecordingRime();

  const json first = json::parse(*session().start(":1.7", "ZH", "stroke", false));
  EXPECT_TRUE(session().end(":1.7", first["session"]));
  auto second = session().start(":1.7", "ZH", "stroke", false);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  std::vector<std::string> prepares, starts;
  for (const std::string& line : logLines()) {
    if (line.starts_with("prepare ")) prepares.push_back(line);
    if (line.starts_with("args ")) starts.push_back(line);
  }
  EXPECT_EQ(prepares, std::vector<std::string>{"prepare stroke"});  // the second start reuses the build
  ASSERT_EQ(starts.size(), 2u);
  // dictionary, private directory, schema, learning mode, compiled dictionary
  std::istringstream words(starts[1]);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  ASSERT_EQ(args.size(), 6u) << starts[1];
  EXPECT_EQ(args[1], dataRoot + "/chinese");
  EXPECT_EQ(args[3], "stroke");
  EXPECT_EQ(args[4], "learn");
  EXPECT_TRUE(args[5].starts_with(dataDirectory + "/composition/dictionary-cache/")) << args[5];
  EXPECT_TRUE(args[5].ends_with("/build")) << args[5];
}

TEST_F(CompositionSessionTest, TheBuildsMadeAtInstallServeTheFirstStartOfEveryLayout) {
  writeRecordingRime();
  // Runs before any session exists, as an installation would. It makes four builds, and that
  // number is the baseline the starts below must not raise.
  ASSERT_TRUE(prepareStandardRimeCaches(workers, dataRoot + "/chinese", dataDirectory, /*learn=*/true, nullptr));
  ASSERT_EQ(compilations(), 4u);
  const std::pair<const char*, const char*> layouts[] = {
      {"ZH", "qwerty"}, {"ZH_HANT", "qwerty"}, {"ZH", "stroke"}, {"ZH_HANT", "stroke"}};
  for (const auto& [language, layout] : layouts) {
    SCOPED_TRACE(std::string(language) + " " + layout);
    auto started = session().startOptions(":1.7", language, layout, false, compositionOptions{}, true);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // Ending the session each time makes the next start a fresh one that looks up its build again.
    EXPECT_TRUE(session().end(":1.7", json::parse(*started)["session"]));
    // The plain start turns flicks on, which only the Japanese worker reads.
    auto plain = session().start(":1.7", language, layout, false);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_TRUE(session().end(":1.7", json::parse(*plain)["session"]));
  }
  EXPECT_EQ(compilations(), 4u) << "a first start with the default options compiled again";

  // A later install keeps the build a running session works on.
  compositionOptions fuzzy;
  // An option away from the defaults needs a build of its own, which is not among the standard
  // ones.
  fuzzy.fuzzyPinyin = "Z_ZH";
  auto running = session().startOptions(":1.7", "ZH", "qwerty", false, fuzzy, true);
  ASSERT_TRUE(running.has_value()) << running.error().message();
  // No command has been sent yet, so the last log line should be the worker's "args" line. If it
  // is not, args stays empty, build becomes empty too, and the check below fails instead of using
  // a wrong path.
  const std::string args = logLines().back().starts_with("args ") ? logLines().back() : "";
  const std::string build = args.substr(args.rfind(' ') + 1);
  ASSERT_TRUE(build.ends_with("/build")) << args;
  // This installation would remove the extra build, but the running session holds a lease on it,
  // so it has to stay.
  ASSERT_TRUE(prepareStandardRimeCaches(workers, dataRoot + "/chinese", dataDirectory, true, nullptr));
  EXPECT_TRUE(fs::exists(build));
  EXPECT_TRUE(session().end(":1.7", json::parse(*running)["session"]));
  // The session has ended and released its lease, so the same call now removes the build.
  ASSERT_TRUE(prepareStandardRimeCaches(workers, dataRoot + "/chinese", dataDirectory, true, nullptr));
  EXPECT_FALSE(fs::exists(build));
}

TEST_F(CompositionSessionTest, ClearingLearningDropsTheRunningSessionsToo) {
  // The content is no valid encrypted profile. Clearing deletes the file without having to read
  // it, and it covers the Chinese profile although a Japanese session is running.
  testing::writeTextFile(dataDirectory + "/composition/rime-history.enc", "old");
  const json state = startJapanese();
  auto typed = update(state, "text", "a");
  ASSERT_TRUE(update(*typed, "select", "0").has_value());
  // The session has learned something by now. If clearing let it finish as usual, its worker's
  // learning would be stored again, so the session has to end without keeping it.
  ASSERT_TRUE(session().clearLearning(dataDirectory).has_value());
  EXPECT_FALSE(fs::exists(historyFile()));
  EXPECT_FALSE(fs::exists(dataDirectory + "/composition/rime-history.enc"));
  EXPECT_FALSE(update(*typed, "state", "").has_value());
  EXPECT_TRUE(session().clearLearning(dataDirectory).has_value());  // nothing left: fine
}

}  // namespace
}  // namespace qiro
