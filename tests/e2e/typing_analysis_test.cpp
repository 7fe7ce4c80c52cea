// Context analysis, next words and swipe over the bus with the stand-in engine, typed
// prediction and swipe workers and their sample data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

// Runs the typing calls of the service end to end: word analysis, next words and swipe decoding,
// each sent over the bus and checked on the reply. The fixture starts a new service and connects
// one client for each test, so nothing learned in one test reaches the next through them. Most
// requests go through callText, which hands back the reply's text for parsing or for a byte-exact
// comparison. Calls that answer with a boolean use the client directly. The name constant serves
// as both bus name and interface name.
constexpr const char* name = "org.zell.QiroKeyboard1";
constexpr const char* path = "/org/zell/QiroKeyboard1";

class TypingOverTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.installEngine();
    harness.installPredictionAndSwipe();
    harness.installKeyring(/*ensureLearned=*/true);
    service = harness.start();
    auto connected = testClient::connect(harness.busAddress());
    ASSERT_TRUE(connected);
    client = std::move(*connected);
  }
  // A failed call is recorded without ending the test and yields an empty string; parsing that as
  // JSON then throws, so the test stops there.
  std::string callText(const std::string& method, GVariant* arguments) {
    const callReply reply = client->call(name, path, name, method, arguments, std::chrono::seconds(30));
    EXPECT_TRUE(reply.ok()) << method << ": " << reply.message;
    return reply.ok() ? reply.str() : std::string();
  }
  nlohmann::json analyze(const char* languages, const char* word, const char* context) {
    // The format string must match the arguments one for one: three strings, two 32-bit integers,
    // three booleans.
    return nlohmann::json::parse(callText(
        "AnalyzeContext", g_variant_new("(sssiibbb)", languages, word, context, 5, 1, TRUE, TRUE, TRUE)));
  }

  // Members are destroyed in reverse order: the client goes first, then the service, and the
  // harness they both depend on last.
  serviceHarness harness;
  std::unique_ptr<serviceProcess> service;
  std::unique_ptr<testClient> client;
};

TEST_F(TypingOverTheBus, AnalyzeContextSuggestsCorrectsAndAttributes) {
  const auto thw = analyze("en", "thw", "");
  // The typed word stays the first suggestion even when a correction is offered beside it.
  EXPECT_EQ(thw["suggestions"][0], "thw");
  EXPECT_EQ(thw["correction"], "the");
  EXPECT_EQ(thw["language"], "EN");

  // Both languages analysed: the German characters decide.
  EXPECT_EQ(analyze("en,de", "grüß", "")["language"], "DE");

  // Invalid words get the empty answer, with the exact bytes.
  EXPECT_EQ(callText("AnalyzeContext", g_variant_new("(sssiibbb)", "en", "a1", "", 5, 1, TRUE, TRUE, TRUE)),
            R"({"suggestions":[],"correction":"","language":""})");
  // Analyze is the same analysis without context.
  EXPECT_EQ(nlohmann::json::parse(callText("Analyze", g_variant_new("(ssiib)", "en", "thw", 5, 1, TRUE)))["correction"],
            "the");
}

TEST_F(TypingOverTheBus, NextWordsComeFromTheModelHistoryAndEngine) {
  const auto words = nlohmann::json::parse(
      callText("NextWords", g_variant_new("(ssibb)", "en", "thank", 5, FALSE, TRUE)));
  // Stops here on an empty array, because indexing a const JSON array out of range is undefined.
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0], "you");
  EXPECT_EQ(words.size(), 5u);

  // Freeing the model replies with the flag; the next request starts the worker again.
  const callReply freed = client->call(name, path, name, "SetContextPredictionEnabled", g_variant_new("(b)", FALSE));
  ASSERT_TRUE(freed.ok());
  EXPECT_FALSE(freed.boolean());
  const auto again = nlohmann::json::parse(
      callText("NextWords", g_variant_new("(ssibb)", "en", "thank", 5, TRUE, TRUE)));
  // Same request but with the first flag TRUE, which turns "you" into "You".
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], "You");
}

TEST_F(TypingOverTheBus, SwipeDecodesAGestureAndLearnsReplacements) {
  // Fourteen letters are paired with fourteen numbers; the larger ones fall on h (30), e (40) and
  // the two o's (40 and 60), the passing keys have 10.
  const auto hello = nlohmann::json::parse(
      callText("SwipeSuggestions", g_variant_new("(ssssib)", "en", "hgfdsertyuiolo",
                                                 "30,10,10,10,10,40,10,10,10,10,10,40,10,60", "", 5, FALSE)));
  ASSERT_FALSE(hello["suggestions"].empty());
  EXPECT_EQ(hello["suggestions"][0], "hello");
  EXPECT_EQ(hello["language"], "EN");

  // The oversized path still gets a successful reply with an empty result, since callText would
  // report an error reply.
  const std::string tooLong(8193, 'a');
  EXPECT_EQ(callText("SwipeSuggestions", g_variant_new("(ssssib)", "en", tooLong.c_str(), "1", "", 5, FALSE)),
            R"({"suggestions":[],"language":""})");

  // Words differing only in case are no replacement: the call succeeds but answers false.
  callReply same = client->call(name, path, name, "AcceptSwipeCorrection", g_variant_new("(sss)", "en", "Hello", "hello"));
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same.boolean());
  callReply learned = client->call(name, path, name, "AcceptSwipeCorrection", g_variant_new("(sss)", "en", "hello", "hero"));
  ASSERT_TRUE(learned.ok()) << learned.message;
  EXPECT_TRUE(learned.boolean());
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
