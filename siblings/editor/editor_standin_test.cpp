#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/process.h"
#include "helper/vault/native_credential_fill.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::tempDirectory;
using testing::writeTextFile;

class editorStandinTest : public ::testing::Test {
 protected:
  // Runs the stand-in with its log and configuration below the test's directory.
  processResult run(std::vector<std::string> args, std::string input) const {
    processSpec command{.path = QIRO_EDITOR_STANDIN, .args = std::move(args)};
    command.env = std::vector<std::string>{"HOME=" + dir_.path(), "QIRO_STANDIN_LOG_DIR=" + logDir(),
                                           "QIRO_STANDIN_CONFIG_DIR=" + configDir()};
    command.input = std::move(input);
    auto ran = runProcess(context::background(), command);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    // A failed start is recorded without ending the test; the empty result lets the caller's own
    // checks go on.
    return ran ? std::move(*ran) : processResult{};
  }
  std::string logDir() const { return dir_.path() + "/log"; }
  std::string configDir() const { return dir_.path() + "/config"; }
  std::string log() const { return readTextFile(logDir() + "/qiro-keyboard-editor.log"); }

  tempDirectory dir_;
};

TEST_F(editorStandinTest, AnswersEachOperationAndLogsNoSecret) {
  struct testCase {
    std::string request;
    std::string reply;
    std::string logLine;
  };
  // No context file exists here, so the first case gets the built-in reply, and its absent members
  // are logged as empty strings and 0 bytes. In the last case the JSON escape in "pw\n" decodes to
  // a real newline, which the log must escape again to keep one line per request.
  const testCase cases[] = {
      {R"({"operation":"context"})",
       R"({"available":true,"origin":"https://example.org","field":"password","password":true})",
       R"(pid 4242 operation "context" origin "" field "" username: 0 bytes secret: 0 bytes)"},
      {R"({"field":"pw","operation":"restore","origin":"https://example.org"})", R"({"restored":true})",
       R"(pid 4242 operation "restore" origin "https://example.org" field "pw" username: 0 bytes secret: 0 bytes)"},
      {R"({"field":"pw\n","operation":"fill","origin":"https://example.org","secret":"Hunter2-pass","username":"alice"})",
       R"({"filled":true})",
       R"(pid 4242 operation "fill" origin "https://example.org" field "pw\n" username: 5 bytes secret: 12 bytes)"},
  };
  std::string lines;
  for (const auto& c : cases) {
    const processResult r = run({"4242"}, c.request + "\n");
    EXPECT_EQ(r.describe(), "exit status 0") << c.request << r.stderrData;
    EXPECT_EQ(r.stdoutData, c.reply + "\n") << c.request;
    lines += c.logLine + "\n";
  }
  // Comparing the whole file shows that each run appends, in order, and adds nothing else.
  EXPECT_EQ(log(), lines);
  EXPECT_EQ(log().find("Hunter2"), std::string::npos);
  EXPECT_EQ(log().find("alice"), std::string::npos);
}

TEST_F(editorStandinTest, ContextFromTheDevelopersFile) {
  writeTextFile(configDir() + "/editor-context.json", "{\"available\": false, \"reason\": \"no form\"}\n");
  const processResult r = run({"7"}, "{\"operation\":\"context\"}\n");
  // The blanks after the colons are gone because the file is parsed and written anew, not copied.
  EXPECT_EQ(r.stdoutData, "{\"available\":false,\"reason\":\"no form\"}\n");

  // An array is valid JSON but not an object. The request itself is fine, hence status 1 and not
  // 2.
  writeTextFile(configDir() + "/editor-context.json", "[]");
  EXPECT_EQ(run({"7"}, "{\"operation\":\"context\"}\n").describe(), "exit status 1");
}

TEST_F(editorStandinTest, RefusesBadCalls) {
  struct testCase {
    std::vector<std::string> args;
    std::string input;
  };
  // The first four fail on the arguments before any input is read; the last two have a valid
  // process ID and fail on the request.
  const testCase cases[] = {
      {{}, "{\"operation\":\"context\"}\n"},
      {{"0"}, "{\"operation\":\"context\"}\n"},
      {{"12x"}, "{\"operation\":\"context\"}\n"},
      {{"7", "8"}, "{\"operation\":\"context\"}\n"},
      {{"7"}, "not json\n"},
      {{"7"}, "{\"operation\":\"erase\"}\n"},
  };
  for (const auto& c : cases) {
    const processResult r = run(c.args, c.input);
    EXPECT_EQ(r.describe(), "exit status 2") << c.input;
    EXPECT_EQ(r.stdoutData, "") << c.input;
  }
}

TEST_F(editorStandinTest, TheServicesEditorClientReadsItsAnswers) {
  ::setenv("QIRO_STANDIN_LOG_DIR", logDir().c_str(), 1);
  ::setenv("QIRO_STANDIN_CONFIG_DIR", configDir().c_str(), 1);
  const nativeCredentialEditor editor(QIRO_EDITOR_STANDIN, 10s);
  auto context = editor.requestContext(31);
  ASSERT_TRUE(context.has_value()) << context.error().message();
  EXPECT_EQ(context->Origin, "https://example.org");
  EXPECT_EQ(context->Field, "password");
  // The reply carries no process ID, so this value comes from the call's argument.
  EXPECT_EQ(context->ProcessID, 31);
  auto filled = editor.requestFill(31, context->Origin, context->Field, "alice", "Hunter2-pass");
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  EXPECT_TRUE(filled->Filled);
  auto restored = editor.requestRestore(31, context->Origin, context->Field);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  EXPECT_TRUE(restored->Restored);
  // A search, not an equality, because the context and restore calls log lines as well.
  EXPECT_NE(log().find("pid 31 operation \"fill\" origin \"https://example.org\" field \"password\" "
                       "username: 5 bytes secret: 12 bytes\n"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace qiro
