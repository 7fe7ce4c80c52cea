/*
 * Checks the argument lists, refusals and program choice of the worker command builders. The paths
 * are made-up strings and no process is started, so nothing needs to be installed. The swipe cases
 * run from one table; the program test changes the process environment and puts it back
 * afterwards.
 */
#include "helper/typing/worker_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "helper/base/system_paths.h"

namespace qiro {
namespace {

using args = std::vector<std::string>;

TEST(SwipeCommandLine, AddsWhatIsInstalledInOrder) {
  const args dictionaries = {"--dictionary", "EN=/d/en_US.qksidx"};
  // One row of the table. models lists encoder, decoder, language model and vocabulary in that
  // order, so the language model is passed only in the row that sets both of the last two.
  struct commandCase {
    const char* name;
    swipeModelFiles models;
    args dictionaryArgs;
    std::optional<args> want;  // unset: refused with errorText
    std::string errorText;
  } cases[] = {
      {"everything", {"/m/enc", "/m/dec", "/m/lm", "/m/vocab"}, dictionaries,
       args{"--encoder", "/m/enc", "--decoder", "/m/dec", "--lm-model", "/m/lm", "--lm-vocab", "/m/vocab",
            "--dictionary", "EN=/d/en_US.qksidx"}, ""},
      {"language model without vocabulary", {"/m/enc", std::nullopt, "/m/lm", std::nullopt}, dictionaries,
       args{"--encoder", "/m/enc", "--dictionary", "EN=/d/en_US.qksidx"}, ""},
      {"encoder and decoder, no dictionary", {"/m/enc", "/m/dec", std::nullopt, std::nullopt}, {},
       args{"--encoder", "/m/enc", "--decoder", "/m/dec"}, ""},
      {"no encoder", {std::nullopt, "/m/dec", "/m/lm", "/m/vocab"}, dictionaries, std::nullopt,
       "QIRO Swipe model is not installed"},
      {"encoder alone", {"/m/enc", std::nullopt, std::nullopt, "/m/vocab"}, {}, std::nullopt,
       "no prediction dictionaries are installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = swipeCommandLine("/usr/libexec/qiro-keyboard-swipe", c.models, c.dictionaryArgs);
    // Comparing the whole list checks the order as well as the content. A refused row compares the
    // message, which tells a missing encoder from an encoder with nothing after it.
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->path, "/usr/libexec/qiro-keyboard-swipe");
      EXPECT_EQ(got->args, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.errorText);
    }
  }
}

TEST(PredictionCommandLine, NeedsAModel) {
  auto got = predictionCommandLine("/p", "/models/ml4_q6_k.gguf");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, "/p");
  EXPECT_EQ(got->args, (args{"--model", "/models/ml4_q6_k.gguf"}));
  auto refused = predictionCommandLine("/p", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "typed prediction model is not installed");
}

TEST(PredictionProgram, EnvironmentOverrideIsTrimmed) {
  const char* saved = std::getenv("QIRO_PREDICTION_ENGINE");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("QIRO_PREDICTION_ENGINE", " \t/opt/predict\n", 1);
  EXPECT_EQ(predictionProgram(), "/opt/predict");
  ::setenv("QIRO_PREDICTION_ENGINE", "  ", 1);
  // An override of blanks only trims to nothing and counts as unset.
  EXPECT_EQ(predictionProgram(), paths().sibling("qiro-keyboard-prediction"));
  // The checks above are EXPECTs, which do not leave the test on failure, so this restore is still
  // reached. A variable that was unset is removed again, not left empty.
  if (previous) {
    ::setenv("QIRO_PREDICTION_ENGINE", previous->c_str(), 1);
  } else {
    ::unsetenv("QIRO_PREDICTION_ENGINE");
  }
}

}  // namespace
}  // namespace qiro
