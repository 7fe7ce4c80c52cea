// The built qiro-keyboard-swipe program, spoken to through its pipes with the sample dictionaries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro::swipe {
namespace {

const std::string dictionaries = QIRO_SWIPE_DICTIONARIES;

// Equal dwell times for every key of a path.
std::string evenTiming(const std::string& keys) {
  std::string out;
  // One entry per byte, which is one per key while paths are ASCII: "the" gives "30,30,30". A
  // single key at 30 ms stays below the decoder's 60 ms for lingering, so only corners raise
  // weights in these tests.
  for (size_t i = 0; i < keys.size(); ++i) out += i ? ",30" : "30";
  return out;
}

// Starts a fresh program for each test and talks to it in strict turns: one request line, then its
// one reply. A reply left unread would be taken for the answer to the next request.
class swipeProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    processSpec invocation{.path = QIRO_SWIPE_PATH,
                           .args = {"--encoder", QIRO_SWIPE_ENCODER, "--dictionary",
                                    "EN=" + dictionaries + "/en_US.qksidx", "--dictionary",
                                    "DE=" + dictionaries + "/de.qksidx"}};
    // The child's messages go straight to the test's own standard error, so no second pipe has to
    // be drained.
    invocation.stderrMode = outputMode::inherit;
    auto child = childProcess::start(invocation);
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }
  // Uses EXPECT because a fatal gtest assertion needs a function returning void. After a failed
  // read the caller gets an empty string.
  std::string ask(const std::string& line) {
    auto written = child_->writeAll(line + "\n");
    EXPECT_TRUE(written) << written.error().message();
    auto reply = child_->readLine(context::background().withTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply.value_or("");
  }
  nlohmann::json swipe(const std::string& language, const std::string& context, const std::string& keys,
                       const std::string& limit = "5") {
    const std::string line =
        "SWIPE3\t" + language + "\t" + limit + "\t0\t1\t" + context + "\t" + keys + "\t" + evenTiming(keys);
    const std::string reply = ask(line);
    EXPECT_TRUE(reply.starts_with("OK\t")) << line << " -> " << reply;
    // The failure is already recorded; the empty array keeps the JSON parser from throwing on an
    // error text.
    if (!reply.starts_with("OK\t")) return nlohmann::json::array();
    return nlohmann::json::parse(reply.substr(3));
  }

  std::unique_ptr<childProcess> child_;
};

TEST_F(swipeProtocolTest, decodesKeyPathsBestFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"hgfdsertyuiolo", "hello"},
      {"tghgfdere", "there"},  // the turn at e tells it from "three"
      {"thge", "the"},
  };
  // In "thge" the turn at h makes that key weigh 5 and the other three weigh 1 each. "the"
  // explains 7 of these 8, which is 87500 points for the fit before its frequency level is added.
  for (const auto& [keys, word] : cases) {
    const auto reply = swipe("EN", "", keys);
    ASSERT_FALSE(reply.empty()) << keys;
    EXPECT_EQ(reply[0]["word"], word) << keys << " -> " << reply.dump();
    EXPECT_EQ(reply[0]["language"], "EN");
    // Equal scores are allowed, as the decoder then puts the shorter word first.
    for (size_t i = 1; i < reply.size(); ++i) {
      EXPECT_GE(reply[i - 1]["score"].get<int64_t>(), reply[i]["score"].get<int64_t>());
    }
  }
  // Every word starts on the first key and ends on the last; the limit is kept.
  const auto many = swipe("EN", "", "hgfdsertyuiolo", "3");
  ASSERT_EQ(many.size(), 3u);
  for (const auto& c : many) {
    const std::string w = c["word"];
    // Matching works on folded keys but the reply carries the dictionary's spelling, which may
    // start with a capital.
    EXPECT_EQ(std::tolower(w.front()), 'h');
    EXPECT_EQ(w.back(), 'o');
  }
  // A path that no word fits is answered with OK and an empty list, not with an error.
  EXPECT_EQ(swipe("EN", "", "qpq").size(), 0u);
  // German words come from the German dictionary, with its code.
  const auto de = swipe("DE", "", "ujnbvfd");
  ASSERT_FALSE(de.empty());
  EXPECT_EQ(de[0]["word"], "und");
  EXPECT_EQ(de[0]["language"], "DE");
}

TEST_F(swipeProtocolTest, theWordBeforeFavoursItsFollowers) {
  const auto plain = swipe("EN", "", "yuioiu");
  // Only the last word, "thank", reaches the decoder; words that follow it in the dictionary's
  // word pairs gain 20000 points.
  const auto after = swipe("EN", "Many thanks, thank", "yuioiu");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["word"], "you");
  int64_t plainScore = 0;
  // Without context "you" need not come first, so it is looked up by word. If it is not listed at
  // all, plainScore stays 0 and the comparison still holds for a positive score.
  for (const auto& c : plain) {
    if (c["word"] == "you") plainScore = c["score"];
  }
  EXPECT_GT(after[0]["score"].get<int64_t>(), plainScore);
}

TEST_F(swipeProtocolTest, badRequestsGetErrorsAndTheWorkerGoesOn) {
  // A reply names the first rule that is broken. The SUGGEST line also has too few fields, but the
  // request name is tested before the count. The two malformed requests have seven and nine fields
  // instead of eight, and codes are compared with their case, so "en" is not "EN".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SWIPE3\tFR\t5\t0\t1\t\thello\t1,1,1,1,1", "ERROR\tunknown language FR"},
      {"SWIPE3\ten\t5\t0\t1\t\thello\t1,1,1,1,1", "ERROR\tunknown language en"},
      {"SWIPE3\tEN\t5\t0\t1\thello\t1,1,1,1,1", "ERROR\tmalformed request"},
      {"SWIPE3\tEN\t5\t0\t1\t\thello\t1,1,1,1,1\textra", "ERROR\tmalformed request"},
      {"SWIPE3\tEN\tfive\t0\t1\t\thello\t1,1,1,1,1", "ERROR\tinvalid limit"},
      {"SWIPE3\tEN\t5\t2\t1\t\thello\t1,1,1,1,1", "ERROR\tinvalid flag"},
      {"SWIPE3\tEN\t5\t0\t1\t\thello\t1,1", "ERROR\tinvalid gesture timing: one time per key expected"},
      {"SWIPE3\tEN\t5\t0\t1\t\t\t1", "ERROR\tinvalid gesture keys"},
      {"SWIPE3\tEN\t5\t0\t1\tbad\xff\thello\t1,1,1,1,1", "ERROR\tinvalid context"},
      {"SUGGEST\tEN\t5\thel", "ERROR\tunknown request"},
      {"", "ERROR\tunknown request"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request;
  // The long line has to be consumed up to its line feed. Were its rest taken for another request,
  // the next ask() would read a stray reply.
  EXPECT_EQ(ask(std::string(70000, 'x')), "ERROR\trequest too long");
  // Limits are clamped; a carriage return before the line feed is dropped.
  EXPECT_EQ(swipe("EN", "", "hgfdsertyuiolo", "0").size(), 1u);
  // A carriage return that was kept would become part of the last dwell time, "30\r", and the
  // number parser refuses an item it cannot use up entirely.
  EXPECT_EQ(ask("SWIPE3\tEN\t1\t1\t0\t\thgfdsertyuiolo\t" + evenTiming("hgfdsertyuiolo") + "\r"),
            ask("SWIPE3\tEN\t1\t1\t0\t\thgfdsertyuiolo\t" + evenTiming("hgfdsertyuiolo")));
  // End of input is the program's normal way to finish; without it wait() would block on a child
  // that is itself waiting for a request.
  child_->closeStdin();
  const processStatus status = child_->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.exitCode, 0);
}

TEST(swipeStartTest, refusesMissingModelsAndBadDictionaries) {
  const std::string en = "EN=" + dictionaries + "/en_US.qksidx";
  // Arguments are checked first, then models, then dictionaries, so a case can leave out what
  // comes later: "--verbose" is refused before the missing encoder is noticed, and a bad decoder
  // path needs no dictionary.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--dictionary", en}, "no encoder model given"},
      {{"--encoder", "/nonexistent/model_fp32.pte", "--dictionary", en}, "No such file or directory"},
      {{"--encoder", QIRO_SWIPE_ENCODER, "--decoder", "/nonexistent/d.pte"}, "No such file or directory"},
      {{"--encoder", QIRO_SWIPE_ENCODER, "--lm-model", QIRO_SWIPE_ENCODER}, "go together"},
      {{"--encoder", QIRO_SWIPE_ENCODER, "--dictionary", "EN=" + std::string(QIRO_SWIPE_ENCODER)},
       "load"},
      {{"--encoder", QIRO_SWIPE_ENCODER, "--dictionary", en, "--dictionary", en}, "given twice"},
      {{"--encoder", QIRO_SWIPE_ENCODER, "--dictionary", "EN"}, "expected CODE=PATH"},
      {{"--verbose"}, "unexpected argument"},
  };
  for (const auto& [args, message] : cases) {
    processSpec invocation{.path = QIRO_SWIPE_PATH, .args = args};
    auto r = runProcess(context::background().withTimeout(std::chrono::seconds(30)), invocation);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.exitCode, 1) << message;
    EXPECT_THAT(r->stderrData, ::testing::HasSubstr(message));
  }
  // Without dictionaries (a decoder-only start) it runs, and every language is unknown.
  processSpec invocation{.path = QIRO_SWIPE_PATH, .args = {"--encoder", QIRO_SWIPE_ENCODER},
                         .input = "SWIPE3\tEN\t5\t0\t1\t\thi\t1,1\n"};
  // The input ends after one request, so the program finishes by itself within the time limit.
  auto r = runProcess(context::background().withTimeout(std::chrono::seconds(30)), invocation);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutData, "ERROR\tunknown language EN\n");
  EXPECT_TRUE(r->status.success());
}

}  // namespace
}  // namespace qiro::swipe
