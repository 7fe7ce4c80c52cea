// The built qiro-keyboard-prediction program, spoken to through its pipes with the sample model.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "helper/base/context.h"
#include "helper/base/process.h"

namespace qiro::prediction {
namespace {

class predictionProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    processSpec invocation{.path = QIRO_PREDICTION_PATH, .args = {"--model", QIRO_PREDICTION_MODEL}};
    invocation.stderrMode = outputMode::inherit;
    auto child = childProcess::start(invocation);
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }
  std::string ask(const std::string& line) {
    auto written = child_->writeAll(line + "\n");
    EXPECT_TRUE(written) << written.error().message();
    // A guard only: the first reply waits for the model to load, which takes seconds in a
    // sanitizer build on a busy machine.
    auto reply = child_->readLine(context::background().withTimeout(std::chrono::seconds(90)));
    EXPECT_TRUE(reply) << reply.error().message();
    return reply.value_or("");
  }
  // The mode and the suggested words of a successful reply.
  std::pair<std::string, std::vector<std::string>> predict(const std::string& context,
                                                           const std::string& partial,
                                                           const std::string& decision = "4.000") {
    const std::string line = "PREDICT\t" + context + "\t" + partial + "\t" + decision;
    const std::string reply = ask(line);
    EXPECT_TRUE(reply.starts_with("OK\t")) << line << " -> " << reply;
    if (!reply.starts_with("OK\t")) return {};
    const auto doc = nlohmann::json::parse(reply.substr(3));
    std::vector<std::string> words;
    for (const auto& s : doc.at("suggestions")) {
      const double p = s.at("probability").get<double>();
      EXPECT_TRUE(p > 0 && p <= 1) << line << " -> " << reply;
      words.push_back(s.at("word").get<std::string>());
    }
    return {doc.at("mode").get<std::string>(), words};
  }

  std::unique_ptr<childProcess> child_;
};

TEST_F(predictionProtocolTest, predictsTheNextWordFromTheLastWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"thank", "you"},
      {"Many thanks, I would", "like"},  // a triple outranks the pair "would be"
      {"I went out. Thank you", "for"},
      {"(thank", "you"},                   // punctuation around a word is not part of it
  };
  for (const auto& [context, first] : cases) {
    const auto [mode, words] = predict(context, "", "1.000");
    EXPECT_EQ(mode, "predict") << context;
    ASSERT_FALSE(words.empty()) << context;
    EXPECT_EQ(words[0], first) << context;
  }
  // After a full stop a new sentence starts: the commonest words, whatever came before.
  const auto [mode, words] = predict("I said thank.", "", "1.000");
  EXPECT_EQ(words.at(0), "the");
  EXPECT_THAT(words, ::testing::Not(::testing::Contains("you")));
}

TEST_F(predictionProtocolTest, completesThePartialWordByContextThenFrequency) {
  auto [mode, words] = predict("", "hel");
  EXPECT_EQ(mode, "predict");
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(words[0], "help");
  EXPECT_THAT(std::vector<std::string>(words.begin(), words.begin() + 3), ::testing::Contains("hello"));
  // Context beats frequency: "in", "is" and "it" are far more common than "idea".
  std::tie(mode, words) = predict("that is a good", "i");
  EXPECT_EQ(words.at(0), "idea");
  // Case is ignored in the partial word; answers keep the model's spelling.
  std::tie(mode, words) = predict("", "HEL");
  EXPECT_THAT(words, ::testing::Contains("hello"));
}

TEST_F(predictionProtocolTest, correctsAnUnknownWordCloseToAFrequentOne) {
  auto [mode, words] = predict("I saw", "teh");
  EXPECT_EQ(mode, "autocorrect");
  EXPECT_EQ(words.at(0), "the");
  // Known words, and beginnings of frequent words, are never corrected.
  for (const std::string partial : {"ten", "hel", "thr"}) {
    std::tie(mode, words) = predict("", partial);
    EXPECT_EQ(mode, "predict") << partial;
  }
  // A decision value above the correction's confidence keeps it a suggestion.
  std::tie(mode, words) = predict("", "teh", "9.000");
  EXPECT_EQ(mode, "predict");
  EXPECT_THAT(words, ::testing::Contains("the"));
}

TEST_F(predictionProtocolTest, badRequestsGetErrorsAndTheWorkerGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PREDICT\tthank\t\t", "ERROR\tinvalid decision value"},
      {"PREDICT\tthank\t\tnan", "ERROR\tinvalid decision value"},
      {"PREDICT\tthank\t\t1.0x", "ERROR\tinvalid decision value"},
      {"PREDICT\tthank\t", "ERROR\tmalformed request"},
      {"PREDICT\tthank\t\t1.000\textra", "ERROR\tmalformed request"},
      {"PREDICT\tbad\xff\t\t1.000", "ERROR\tinvalid text"},
      {"SWIPE3\tEN", "ERROR\tunknown request"},
      {"", "ERROR\tunknown request"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(request), reply) << request;
  EXPECT_EQ(ask(std::string(70000, 'x')), "ERROR\trequest too long");
  EXPECT_EQ(predict("thank", "", "1.000\r").second.at(0), "you");
  child_->closeStdin();
  const processStatus status = child_->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.exitCode, 0);
}

TEST(predictionStartTest, refusesAMissingOrBadModel) {
  char tmpl[] = "/tmp/qiro-prediction-start-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/empty.gguf") << "";
  std::ofstream(dir + "/binary.gguf") << "GGUF\x03\x00\x00\x00";
  std::ofstream(dir + "/pair.gguf") << "#qiro-prediction-model 1\nthank\t5\nthank you\t3\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model", dir + "/missing.gguf"}, "No such file or directory"},
      {{"--model", dir + "/empty.gguf"}, "not a prediction model"},
      {{"--model", dir + "/binary.gguf"}, "not a prediction model"},
      {{"--model", dir + "/pair.gguf"}, "\"you\" is not a word"},
      {{}, "no model given"},
      {{"--verbose"}, "unexpected argument"},
  };
  for (const auto& [args, message] : cases) {
    processSpec invocation{.path = QIRO_PREDICTION_PATH, .args = args};
    auto r = runProcess(context::background().withTimeout(std::chrono::seconds(30)), invocation);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.exitCode, 1) << message;
    EXPECT_THAT(r->stderrData, ::testing::HasSubstr(message));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qiro::prediction
