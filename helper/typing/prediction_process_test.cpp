/*
 * Tests the model lookup and the worker client against a small shell script that plays the
 * predictor. The fixture gives each test its own directory with a content root, a share directory
 * and the script, and clears the model override from the environment. A test writes model files
 * and a reply, sends requests, and then reads what the script wrote beside itself: its arguments,
 * its starts and the request lines. The reply has to be in place before the request, because the
 * script reads it as each request arrives.
 */
#include "helper/typing/prediction_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::readTextFile;
using testing::tempDirectory;
using testing::writeExecutable;
using testing::writeTextFile;

// Sets an environment variable for one test and restores the former state.
class scopedEnvironment {
 public:
  // A null value removes the variable for the test. The old value is copied, as the pointer from
  // getenv() may no longer hold once the variable is changed. The name is kept as a pointer and
  // must outlive the object.
  scopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Nested objects unwind in reverse order: one inside a test puts back the cleared state, and the
  // fixture's own then puts back what was there before the test.
  ~scopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Records the timers it is asked for and never runs them.
class recordingTimerQueue : public timerQueue {
 public:
  uint64_t schedule(std::chrono::nanoseconds delay, std::function<void()>) override {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    // The size after the insertion serves as the timer's number, so numbers start at 1 and do not
    // repeat.
    return delays.size();
  }
  bool cancel(uint64_t) override { return true; }

  // Guards delays; a test takes it too before reading them.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
};

// A stand-in predictor: records its arguments, starts and request lines, and answers each
// request with the line currently in the reply file.
constexpr const char* fakePredictor = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
echo "$$" >> "$0.starts"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$0.requests"
  IFS= read -r reply < "$0.reply"
  printf '%s\n' "$reply"
done
)";

class predictionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { writeExecutable(program_, fakePredictor); }

  std::unique_ptr<predictionProcess> makePredictor(std::unique_ptr<timerQueue> timers = nullptr) {
    // The content root is read from the fixture at each call, so a test can move or remove it
    // under a live predictor. The share directory and the program are copied once.
    return std::make_unique<predictionProcess>(predictionSettings{
        .contentRoot = [this] { return contentRoot_; },
        .shareDirectory = share_,
        .program = program_,
        .timers = std::move(timers),
    });
  }

  // Needs a content root to be set, so it must not be called after contentRoot_ was reset.
  std::string contentModel() const { return *contentRoot_ + "/prediction/ml4_q6_k.gguf"; }
  std::string systemModel() const { return share_ + "/prediction/ml4_q6_k.gguf"; }
  // Stays in force until replaced, so one reply can answer several requests. The line break ends
  // the script's read.
  void reply(const std::string& line) { writeTextFile(program_ + ".reply", line + "\n"); }
  std::string requests() const { return readTextFile(program_ + ".requests"); }
  size_t starts() const {
    const std::string text = readTextFile(program_ + ".starts");
    // The script appends one line per start, so the line count is the number of children started.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Declared first, so the override is gone before the other members are set up and is restored
  // after they are destroyed.
  scopedEnvironment noOverride_{"QIRO_PREDICTION_MODEL", nullptr};
  // Must stay above the three paths, whose initializers use it.
  tempDirectory dir_;
  std::optional<std::string> contentRoot_ = dir_.path() + "/content";
  std::string share_ = dir_.path() + "/share";
  std::string program_ = dir_.path() + "/predictor";
};

TEST_F(predictionProcessTest, ModelPathCandidates) {
  EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), std::nullopt);

  writeTextFile(systemModel(), "model");
  // The content root is set but holds no model yet, so the lookup moves on to the share directory.
  EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), systemModel());
  writeTextFile(contentModel(), "");  // empty: skipped
  EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), systemModel());
  writeTextFile(contentModel(), "model");
  EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), contentModel());
  EXPECT_EQ(resolvedPredictionModelPath(std::nullopt, share_), systemModel());

  const std::string own = dir_.path() + "/own.gguf";
  writeTextFile(own, "model");
  {
    // The blanks and the line break around the path must be trimmed for the file to be found.
    scopedEnvironment env("QIRO_PREDICTION_MODEL", ("  " + own + "\n").c_str());
    EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), own);
  }
  {
    // A named model that is missing means no model, not the installed ones.
    scopedEnvironment env("QIRO_PREDICTION_MODEL", (dir_.path() + "/missing.gguf").c_str());
    EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), std::nullopt);
    EXPECT_FALSE(makePredictor()->modelInstalled());
  }
  {
    scopedEnvironment env("QIRO_PREDICTION_MODEL", " \t ");  // blank counts as unset
    EXPECT_EQ(resolvedPredictionModelPath(contentRoot_, share_), contentModel());
  }
}

TEST_F(predictionProcessTest, ModelInstalledFollowsEveryChangeOnTheNextCheck) {
  // The steps build on each other and cannot be reordered. For example, the model written under
  // otherRoot changes nothing until contentRoot_ points there, and it is what the last step finds
  // once the override is gone.
  auto predictor = makePredictor();
  const std::string own = dir_.path() + "/own.gguf";
  const std::string otherRoot = dir_.path() + "/other";
  // One predictor checked again after each change, the way keystrokes check it.
  const std::vector<std::pair<std::function<void()>, bool>> steps = {
      {[] {}, false},
      {[&] { writeTextFile(systemModel(), "model"); }, true},
      {[&] { writeTextFile(systemModel(), ""); }, false},  // emptied in place
      {[&] { writeTextFile(contentModel(), "model"); }, true},
      {[&] { std::filesystem::remove(contentModel()); }, false},
      {[&] { writeTextFile(otherRoot + "/prediction/ml4_q6_k.gguf", "model"); }, false},
      {[&] { contentRoot_ = otherRoot; }, true},  // the content root moved
      {[&] { contentRoot_.reset(); }, false},
      {[&] { ::setenv("QIRO_PREDICTION_MODEL", own.c_str(), 1); }, false},
      {[&] { writeTextFile(own, "model"); }, true},
      {[&] { std::filesystem::remove(own); }, false},
      {[&] { contentRoot_ = otherRoot; }, false},  // an override that is missing means no model
      {[&] { ::unsetenv("QIRO_PREDICTION_MODEL"); }, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].first();
    EXPECT_EQ(predictor->modelInstalled(), steps[i].second) << "step " << i;
    // A fresh lookup must agree with the long-lived predictor, which shows that it holds on to no
    // earlier answer.
    EXPECT_EQ(predictor->modelInstalled(), resolvedPredictionModelPath(contentRoot_, share_).has_value())
        << "step " << i;
  }
}

TEST_F(predictionProcessTest, RequestLineAndReply) {
  writeTextFile(contentModel(), "model");
  auto timers = std::make_unique<recordingTimerQueue>();
  // The predictor takes ownership of the queue, so this pointer is valid only while the predictor
  // lives.
  recordingTimerQueue* recorded = timers.get();
  auto predictor = makePredictor(std::move(timers));
  EXPECT_TRUE(predictor->modelInstalled());

  // The second suggestion has no probability, which must read as 0.
  reply(R"(OK	{"mode":"autocorrect","suggestions":[{"word":"hello","probability":0.25},{"word":"help"}]})");
  // Each tab or line break becomes one blank, even at the end: "three\r" is sent as "three " with
  // the blank kept.
  auto response = predictor->predict("one\ttwo\nthree\r", "pa\trt", 1.0);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->mode, "autocorrect");
  ASSERT_EQ(response->suggestions.size(), 2u);
  EXPECT_EQ(response->suggestions[0].word, "hello");
  EXPECT_DOUBLE_EQ(response->suggestions[0].probability, 0.25);
  EXPECT_EQ(response->suggestions[1].word, "help");
  EXPECT_DOUBLE_EQ(response->suggestions[1].probability, 0);

  // A null list is accepted as no suggestions. This reply serves both of the next requests.
  reply(R"(OK	{"mode":"","suggestions":null})");
  ASSERT_TRUE(predictor->predict("", "", 3.5));
  ASSERT_TRUE(predictor->predict("a", "b", 4.9996));

  // The empty texts still keep their tabs, so the number of fields stays the same, and 4.9996
  // shows the rounding to three decimals.
  EXPECT_EQ(requests(),
            "PREDICT\tone two three \tpa rt\t1.000\n"
            "PREDICT\t\t\t3.500\n"
            "PREDICT\ta\tb\t5.000\n");
  EXPECT_EQ(readTextFile(program_ + ".args"), "--model\n" + contentModel() + "\n");
  // Three requests went to one child, which stayed open between them.
  EXPECT_EQ(starts(), 1u);
  std::lock_guard lock(recorded->mu);
  ASSERT_FALSE(recorded->delays.empty());
  // Only the last timer is compared, the one left after the final reply: the idle time of 60
  // seconds.
  EXPECT_EQ(recorded->delays.back(), std::chrono::seconds(60));
}

TEST_F(predictionProcessTest, ErrorsAndDecodeFailure) {
  writeTextFile(systemModel(), "model");
  auto predictor = makePredictor();

  // The line is a well-formed success, but the payload has a number where a list belongs, so the
  // error comes from decoding.
  reply(R"(OK	{"suggestions":5})");
  auto bad = predictor->predict("x", "", 1.0);
  ASSERT_FALSE(bad);
  // Only the start of the message is compared: the added context and the kind of JSON error.
  EXPECT_EQ(bad.error().message().rfind("decode typed prediction response: json: cannot unmarshal number", 0), 0u)
      << bad.error().message();

  // The text after the ERROR mark becomes the error message unchanged.
  reply("ERROR\tmodel busy");
  auto refused = predictor->predict("x", "", 1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "model busy");

  // A line with neither mark gets a general message that does not quote it.
  reply("nonsense");
  auto invalid = predictor->predict("x", "", 1.0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid response from typed prediction worker");
  EXPECT_EQ(starts(), 1u);  // the child was kept throughout
}

TEST_F(predictionProcessTest, ClosedPredictorStartsAgainOnTheNextRequest) {
  writeTextFile(systemModel(), "model");
  auto predictor = makePredictor();
  reply(R"(OK	{"mode":"","suggestions":[]})");
  ASSERT_TRUE(predictor->predict("a", "", 1.0));
  predictor->close();
  predictor->close();  // closing an idle predictor does nothing
  ASSERT_TRUE(predictor->predict("b", "", 1.0));
  // One child before close() and one after it; the second close() neither started one nor blocked
  // the next request.
  EXPECT_EQ(starts(), 2u);
}

TEST_F(predictionProcessTest, MissingModelRefusesWithoutStarting) {
  // A usable model lies in the content root, so the refusal can only come from the override that
  // names a missing file.
  writeTextFile(contentModel(), "model");
  scopedEnvironment env("QIRO_PREDICTION_MODEL", (dir_.path() + "/missing.gguf").c_str());
  auto predictor = makePredictor();
  auto refused = predictor->predict("a", "", 1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "typed prediction model is not installed");
  // The command line fails before any child exists, so the script never ran.
  EXPECT_EQ(starts(), 0u);
}

}  // namespace
}  // namespace qiro
