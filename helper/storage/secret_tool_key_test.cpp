/*
 * Drives secretToolKey against small shell scripts that play the key store program, written into a
 * temporary directory and selected through QIRO_SECRETS_HELPER. A test writes its script with
 * useProgram, calls the client, and compares the key or the exact error text. The variable belongs
 * to the whole process, so the fixture puts back its earlier state after each test.
 */
#include "helper/storage/secret_tool_key.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "helper/base/system_paths.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::tempDirectory;
using testing::writeExecutable;

// Exactly 32 printable characters (16 + 16), so it has a key's length and fits inside a
// single-quoted shell word.
const std::string sampleKey = "0123456789abcdef0123456789ABCDEF";

// Points QIRO_SECRETS_HELPER at stand-in scripts for one test and restores it after.
class keyStoreClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable leaves saved_ empty, which differs from one set to an empty string;
    // TearDown needs the difference to choose between setenv and unsetenv.
    if (const char* old = std::getenv("QIRO_SECRETS_HELPER")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("QIRO_SECRETS_HELPER", saved_->c_str(), 1);
    } else {
      ::unsetenv("QIRO_SECRETS_HELPER");
    }
  }

  // Writes the script as the key store program and selects it.
  std::string useProgram(const std::string& script, const std::string& name = "keyring") {
    const std::string path = dir.path() + "/" + name;
    writeExecutable(path, "#!/bin/sh\n" + script);
    ::setenv("QIRO_SECRETS_HELPER", path.c_str(), 1);
    return path;
  }

  tempDirectory dir{"qiro-keystore"};

 private:
  std::optional<std::string> saved_;
};

TEST_F(keyStoreClient, ThirtyTwoRawBytesAreTheKey) {
  // The arguments arrive as exactly the operation and the name.
  useProgram("[ $# = 2 ] && [ \"$1\" = ensure ] && [ \"$2\" = learned ] || exit 9\nprintf '%s' '" + sampleKey + "'\n");
  auto key = secretToolKey("ensure", "learned");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->view(), sampleKey);
}

TEST_F(keyStoreClient, OutputOtherThanThirtyTwoBytesIsRefused) {
  // 33, 31 and 0 bytes: a trailing newline is not stripped, and a program that exits with 0 but
  // prints nothing is refused too.
  for (const std::string& output : {sampleKey + "\n", sampleKey.substr(1), std::string()}) {
    useProgram("printf '%s' '" + output + "'\n");
    auto key = secretToolKey("get", "vault");
    ASSERT_FALSE(key.has_value()) << output.size();
    EXPECT_EQ(key.error().message(), "device key store returned an invalid key");
  }
}

TEST_F(keyStoreClient, FailedRunsNameTheOperationAndKeepTheStatus) {
  struct testCase {
    const char* what;
    std::string script;
    const char* want;
    int exitCode;
  } cases[] = {
      {"status and trimmed standard error", "printf '  locked \\n' >&2\nexit 1\n",
       "device key store get learned: exit status 1: locked", 1},
      {"status alone", "exit 1\n", "device key store get learned: exit status 1", 1},
      {"a key printed by a failing run", "printf '%s' '" + sampleKey + "'\nexit 4\n",
       "device key store get learned: exit status 4", 4},
      {"killed by a signal", "kill -TERM $$\n", "device key store get learned: signal: terminated", -1},
  };
  // The third script prints a full key and then exits with 4: the status decides, and standard
  // output stays out of the message.
  for (const auto& c : cases) {
    useProgram(c.script);
    auto key = secretToolKey("get", "learned");
    ASSERT_FALSE(key.has_value()) << c.what;
    EXPECT_EQ(key.error().message(), c.want) << c.what;
    // A death by signal has the same kind as a non-zero exit; its exit code of -1 tells it apart.
    EXPECT_TRUE(key.error().is(errorKind::exitStatus)) << c.what;
    EXPECT_EQ(key.error().exitCode(), c.exitCode) << c.what;
  }
}

TEST_F(keyStoreClient, SlowProgramIsKilledAtTheLimit) {
  // The text goes out before the sleep, so it is already there to be captured when the 300 ms
  // limit ends the run.
  useProgram("echo 'waiting for the user' >&2\nsleep 30\n");
  auto key = secretToolKey("unlock", "learned", std::chrono::milliseconds(300));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "device key store unlock learned: signal: killed: waiting for the user");
  EXPECT_TRUE(key.error().is(errorKind::exitStatus));
}

TEST_F(keyStoreClient, ProgramPathIsUsedAsGiven) {
  const std::string missing = dir.path() + "/no-keyring";
  ::setenv("QIRO_SECRETS_HELPER", missing.c_str(), 1);
  auto key = secretToolKey("get", "learned");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "device key store get learned: fork/exec " + missing + ": no such file or directory");

  // Not trimmed: a name ending in a blank is a different program.
  useProgram("printf '%s' '" + sampleKey + "'\n", "keyring ");
  // Succeeds only if the trailing blank survives: without it the path would be DIR/keyring, which
  // this test does not create.
  EXPECT_TRUE(secretToolKey("get", "learned").has_value());

  ::setenv("QIRO_SECRETS_HELPER", "", 1);
  EXPECT_EQ(keyStoreProgram(), paths().sibling("qiro-keyboard-keyring"));
}

}  // namespace
}  // namespace qiro
