#include "helper/service/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "helper/base/log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

class LearnedCodecAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = dir.path() + "/log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    setLogDescriptor(logFd);
  }
  void TearDown() override {
    setLogDescriptor(STDERR_FILENO);
    ::close(logFd);
    ::unsetenv("QIRO_SECRETS_HELPER");
  }
  void useKeyStore(const std::string& script) {
    const std::string program = dir.path() + "/keyring";
    testing::writeExecutable(program, script);
    ::setenv("QIRO_SECRETS_HELPER", program.c_str(), 1);
  }

  testing::tempDirectory dir;
  std::string logPath;
  int logFd = -1;
};

TEST_F(LearnedCodecAtStart, HoldsTheKeyStoresLearnedKey) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  useKeyStore("#!/bin/sh\n[ \"$1 $2\" = 'get learned' ] || exit 3\nprintf '%s' '" + key + "'\n");
  auto codec = openLearnedCodec();
  ASSERT_TRUE(codec->hasKey());
  EXPECT_TRUE(codec->requireKeyWrite);

  // What the codec writes opens with exactly the key store's key.
  const std::string path = dir.path() + "/personal-dictionary.json";
  ASSERT_TRUE(codec->writeFile(path, "{}"));
  secureFileCodec reader;
  ASSERT_TRUE(reader.setKey(key));
  auto plain = reader.readFile(path);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->view(), "{}");
  EXPECT_EQ(testing::readTextFile(logPath), "");
}

TEST_F(LearnedCodecAtStart, AFailingOrMissingKeyStoreLeavesItLockedAndSilent) {
  for (const std::string script : {"#!/bin/sh\necho 'no key' >&2\nexit 1\n", "#!/bin/sh\nprintf 'short'\n"}) {
    useKeyStore(script);
    auto codec = openLearnedCodec();
    EXPECT_FALSE(codec->hasKey());
    // Locked: nothing can be written in the clear.
    EXPECT_FALSE(codec->writeFile(dir.path() + "/x.json", "{}"));
  }
  ::setenv("QIRO_SECRETS_HELPER", (dir.path() + "/missing").c_str(), 1);
  EXPECT_FALSE(openLearnedCodec()->hasKey());
  EXPECT_EQ(testing::readTextFile(logPath), "");
}

}  // namespace
}  // namespace qiro
