// The built qiro-keyboard-engine program, spoken to through its pipes with the sample
// dictionaries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro::engine {
namespace {

// The directory of sample indexes comes from the build as a macro, as does the path of the program
// under test.
const std::string dictionaries = QIRO_ENGINE_DICTIONARIES;

// Talks to one engine process per test. child_ is null until start or startSample has run, so a
// test calls one of them before ask.
class engineProtocolTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    processSpec invocation{.path = QIRO_ENGINE_PATH, .args = std::move(args)};
    // What the engine prints on its error output shows up among the test's own output, which helps
    // when it refuses to start.
    invocation.stderrMode = outputMode::inherit;
    auto child = childProcess::start(invocation);
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }
  // DE and DE_CH name the same file on purpose: codesSharingAFileAnswerAlike relies on it.
  void startSample() {
    start({"--dictionary", "EN=" + dictionaries + "/en_US.qksidx", "--dictionary",
           "DE=" + dictionaries + "/de.qksidx", "--dictionary", "DE_CH=" + dictionaries + "/de.qksidx",
           "--dictionary", "FR=" + dictionaries + "/fr.qksidx"});
  }
  // Requests and replies go in lockstep: one line out, then one line back within ten seconds. A
  // reply left unread would be taken for the answer to the next request. After a failed read the
  // test is marked failed and "" is returned.
  std::string ask(const std::string& line) {
    auto written = child_->writeAll(line + "\n");
    EXPECT_TRUE(written) << written.error().message();
    auto reply = child_->readLine(context::background().withTimeout(std::chrono::seconds(10)));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply.value_or("");
  }
  nlohmann::json askOk(const std::string& line) {
    const std::string reply = ask(line);
    EXPECT_TRUE(reply.starts_with("OK\t")) << line << " -> " << reply;
    // EXPECT_TRUE does not leave the function, so this return keeps an ERROR reply away from the
    // JSON parser. The 3 below is the length of "OK" and the tab.
    if (!reply.starts_with("OK\t")) return {};
    return nlohmann::json::parse(reply.substr(3));
  }

  std::unique_ptr<childProcess> child_;
};

TEST_F(engineProtocolTest, answersTheFourRequests) {
  startSample();
  const auto suggestions = askOk("SUGGEST\tEN\t5\thel").get<std::vector<std::string>>();
  ASSERT_EQ(suggestions.size(), 5u);
  // The size assertion above must come first, as begin() + 3 needs three elements. The superset
  // match leaves the order open, so "hello" may come before "help".
  const std::vector<std::string> firstThree(suggestions.begin(), suggestions.begin() + 3);
  EXPECT_THAT(firstThree, ::testing::IsSupersetOf({"help", "hello"}));

  EXPECT_EQ(askOk("CORRECT\tEN\tteh"), "the");
  EXPECT_EQ(askOk("CORRECT\tEN\trecieve"), "receive");
  // A correctly spelled word gets the empty string, not itself.
  EXPECT_EQ(askOk("CORRECT\tEN\tthe"), "");

  EXPECT_EQ(askOk("TOP\tEN\t5").get<std::vector<std::string>>(),
            (std::vector<std::string>{"the", "of", "and", "to", "a"}));

  const auto analysis = askOk("ANALYZE\tEN\t5\tthw");
  EXPECT_EQ(analysis["known"], false);
  EXPECT_EQ(analysis["knownScore"], 0);
  const auto& corrections = analysis["corrections"];
  // Stops the test here if there are fewer than two corrections, since corrections[1] is read
  // below.
  ASSERT_GE(corrections.size(), 2u);
  EXPECT_EQ(corrections[0]["word"], "the");
  EXPECT_EQ(corrections[0]["language"], "EN");
  EXPECT_GE(corrections[0]["score"].get<int32_t>(), 170);
  // The best correction must also lead clearly: 170 against 155 passes, 170 against 156 does not.
  EXPECT_GE(corrections[0]["score"].get<int32_t>() - corrections[1]["score"].get<int32_t>(), 15);

  const auto known = askOk("ANALYZE\tEN\t3\tthank");
  EXPECT_EQ(known["known"], true);
  EXPECT_GT(known["knownScore"].get<int32_t>(), 0);
  // A known word comes first among its own completions and has no corrections.
  EXPECT_EQ(known["suggestions"][0]["word"], "thank");
  EXPECT_EQ(known["corrections"].size(), 0u);
  EXPECT_EQ(known["phrases"][0], "thank you");

  const auto phrases = askOk("ANALYZE\tEN\t5\tof");
  EXPECT_EQ(phrases["phrases"][0], "of the");
}

TEST_F(engineProtocolTest, codesSharingAFileAnswerAlike) {
  startSample();
  const auto de = askOk("ANALYZE\tDE\t5\tstrasse");
  const auto ch = askOk("ANALYZE\tDE_CH\t5\tstrasse");
  EXPECT_EQ(de["corrections"][0]["word"], "Straße");
  // The language in a reply is the code of the request, while the scores are equal because both
  // codes are served from one file.
  EXPECT_EQ(de["corrections"][0]["language"], "DE");
  EXPECT_EQ(ch["corrections"][0]["language"], "DE_CH");
  EXPECT_EQ(de["corrections"][0]["score"], ch["corrections"][0]["score"]);
  EXPECT_EQ(askOk("SUGGEST\tDE_CH\t3\tfü").get<std::vector<std::string>>().at(0), "für");
  EXPECT_EQ(askOk("CORRECT\tFR\tcest"), "c'est");
  EXPECT_EQ(askOk("ANALYZE\tFR\t5\tcest")["phrases"][0], "c'est");
}

TEST_F(engineProtocolTest, badRequestsGetErrorsAndTheEngineGoesOn) {
  startSample();
  // The cases cover the checks in answer: request name, number of fields, language, limit, then
  // word. Codes are case sensitive, so "en" is unknown although EN is loaded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SUGGEST\tXX\t5\thel", "ERROR\tunknown language"},
      {"SUGGEST\ten\t5\thel", "ERROR\tunknown language"},
      {"SUGGEST\tEN\thel", "ERROR\tmalformed request"},
      {"SUGGEST\tEN\t5\thel\textra", "ERROR\tmalformed request"},
      {"TOP\tEN", "ERROR\tmalformed request"},
      {"SUGGEST\tEN\tfive\thel", "ERROR\tinvalid limit"},
      {"ANALYZE\tEN\t5\tbad\xff", "ERROR\tinvalid word"},
      {"HELLO", "ERROR\tunknown request"},
      {"", "ERROR\tunknown request"},
  };
  // One process gets all the requests, so each right reply also shows that the error before it
  // neither ended the engine nor put replies out of step.
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request;
  // Limits are clamped, not refused; a carriage return before the line feed is dropped.
  EXPECT_EQ(askOk("TOP\tEN\t0").size(), 1u);
  // This number does not fit in 64 bits, yet it is clamped to 1 like other low limits instead of
  // giving "invalid limit".
  EXPECT_EQ(askOk("TOP\tEN\t-99999999999999999999").size(), 1u);
  EXPECT_EQ(askOk("TOP\tEN\t1000").size(), 50u);
  EXPECT_EQ(askOk("CORRECT\tEN\tteh\r"), "the");
  // The rest of an overlong line has to be skipped up to its line feed. Otherwise the CORRECT
  // request below would read a reply to the leftover.
  EXPECT_EQ(ask(std::string(70000, 'x')), "ERROR\trequest too long");
  EXPECT_EQ(askOk("CORRECT\tEN\tteh"), "the");
  // End of input is what makes the engine finish, so its input is closed before wait, which would
  // otherwise not return.
  child_->closeStdin();
  const processStatus status = child_->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.exitCode, 0);
}

// Runs the program to its end for each case, with a scratch directory for damaged index files.
class engineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qiro-engine-start-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  processResult run(std::vector<std::string> args) {
    processSpec invocation{.path = QIRO_ENGINE_PATH, .args = std::move(args)};
    auto r = runProcess(context::background().withTimeout(std::chrono::seconds(30)), invocation);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(processResult{});
  }

  std::string dir_;
};

TEST_F(engineStartTest, refusesBadDictionariesAtStart) {
  std::ifstream in(dictionaries + "/de.qksidx", std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  // Shows that the sample was really read, and makes the offset size() - 10 below valid.
  ASSERT_GT(good.size(), 1000u);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the engine opens it.
  std::ofstream(dir_ + "/truncated.qksidx", std::ios::binary) << good.substr(0, good.size() / 2);
  std::string corrupt = good;
  // Flipping one bit keeps the length, so the file gets past the truncation check and fails on its
  // checksum.
  corrupt[good.size() - 10] ^= 1;
  std::ofstream(dir_ + "/corrupt.qksidx", std::ios::binary) << corrupt;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--dictionary", "DE=" + dir_ + "/truncated.qksidx"}, "truncated index"},
      {{"--dictionary", "DE=" + dir_ + "/corrupt.qksidx"}, "checksum mismatch"},
      {{"--dictionary", "DE=" + dir_ + "/missing.qksidx"}, "No such file or directory"},
      {{"--dictionary", "DE"}, "expected CODE=PATH"},
      {{}, "no dictionaries given"},
      {{"--dictionary", "DE=" + dictionaries + "/de.qksidx", "--dictionary",
        "DE=" + dictionaries + "/de.qksidx"},
       "given twice"},
      {{"--verbose"}, "unexpected argument"},
  };
  for (const auto& [args, message] : cases) {
    const processResult r = run(args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.exitCode, 1) << message;
    EXPECT_THAT(r.stderrData, ::testing::HasSubstr(message));
  }
}

}  // namespace
}  // namespace qiro::engine
