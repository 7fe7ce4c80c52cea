/*
 * Checks the key store program from the outside, both through the secretToolKey client and by
 * running the binary directly. The fixture points HOME at a temporary directory and the client at
 * the built binary, then puts the environment back. The tests cover creating and reading keys,
 * file modes, refused arguments and a damaged key file.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/base/context.h"
#include "helper/base/files.h"
#include "helper/base/process.h"
#include "helper/storage/secret_tool_key.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using testing::tempDirectory;

// Runs the built stand-in through the key store client with a fresh home.
class keyringStandIn : public ::testing::Test {
 protected:
  // The old values must be saved before they are overwritten. An unset variable is stored as
  // nullopt, so that TearDown can tell it from an empty one.
  void SetUp() override {
    for (const char* name : {"HOME", "QIRO_SECRETS_HELPER"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QIRO_SECRETS_HELPER", QIRO_KEYRING_BINARY, 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Must match the path the program builds below HOME.
  std::string keyDirectory() const { return home.path() + "/.local/share/qiro-keyboard-sailfish/dev-keyring"; }

  // GoogleTest makes a new fixture object for each test, so no keys carry over between tests.
  tempDirectory home{"qiro-keyring"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The order matters: the two reading operations have to fail while there is no key, which also
// shows that they do not create one.
TEST_F(keyringStandIn, KeysAreCreatedOnceAndReturnedByEveryOperation) {
  auto missing = secretToolKey("get", "learned");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "device key store get learned: exit status 1: qiro-keyboard-keyring: no key named learned");
  EXPECT_FALSE(secretToolKey("unlock", "learned").has_value());

  auto created = secretToolKey("ensure", "learned");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // With the key in place, the creating operations must hand back the stored bytes instead of
  // drawing new ones.
  for (const char* operation : {"ensure", "prepare", "get", "unlock"}) {
    auto again = secretToolKey(operation, "learned");
    ASSERT_TRUE(again.has_value()) << operation << ": " << again.error().message();
    EXPECT_EQ(again->view(), created->view()) << operation;
  }

  // A second name gets a key of its own, and "prepare" can create one just as "ensure" does.
  auto vault = secretToolKey("prepare", "vault");
  ASSERT_TRUE(vault.has_value()) << vault.error().message();
  EXPECT_NE(vault->view(), created->view());

  EXPECT_EQ(modeOf(keyDirectory()), 0700u);
  EXPECT_EQ(modeOf(keyDirectory() + "/learned.key"), 0600u);
  EXPECT_EQ(modeOf(keyDirectory() + "/vault.key"), 0600u);
}

// Covers wrong argument counts, an unknown operation and names outside the permitted set,
// including an upper-case letter, a path, an empty name and 33 characters where 32 is the limit.
// The binary is run directly so that its exit status and both output streams can be compared.
TEST_F(keyringStandIn, BadArgumentsPrintTheUsage) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"get"}, {"get", "learned", "extra"}, {"delete", "learned"}, {"get", "Learned"},
      {"ensure", "../learned"}, {"ensure", ""}, {"ensure", std::string(33, 'a')},
  };
  for (const auto& args : argumentLists) {
    processSpec command;
    command.path = QIRO_KEYRING_BINARY;
    command.args = args;
    auto run = runProcess(context::background(), command);
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(run->stdoutData, "");
    EXPECT_NE(run->stderrData.find("Development stand-in for the device key store"), std::string::npos);
    EXPECT_NE(run->stderrData.find("UNPROTECTED on disk"), std::string::npos);
  }
  // Arguments are checked before the directory is made, so even the refused "ensure" calls leave
  // nothing on disk.
  EXPECT_FALSE(fileExists(keyDirectory()));
}

TEST_F(keyringStandIn, DamagedKeyFileIsAnError) {
  // Five bytes instead of 32. "ensure" creates a key only when the file is missing, so it must
  // report this one and not replace it.
  testing::writeTextFile(keyDirectory() + "/learned.key", "short");
  auto key = secretToolKey("ensure", "learned");
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "device key store ensure learned: exit status 1: qiro-keyboard-keyring: key file " +
                                       keyDirectory() + "/learned.key is damaged");
}

}  // namespace
}  // namespace qiro
