/*
 * Runs the start-up code against real files in temporary folders, with small shell scripts as the
 * key store and the log sent to a file. The first tests follow a key from the script's output
 * through openLearnedCodec to an encrypted file, and check that a key store failure leaves the
 * codec locked and the log empty. The last test puts damaged or locked files in place before
 * openStores runs, then changes each store and compares the folder and the log with what was
 * written.
 */
#include "helper/service/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/service/service.h"
#include "tests/support/captured_log.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

// The log descriptor and QIRO_SECRETS_HELPER belong to the whole process, so each test sets them
// for itself and TearDown puts them back.
class LearnedCodecAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = dir.path() + "/log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    setLogDescriptor(logFd);
  }
  void TearDown() override {
    // Logging goes back to standard error before the file is closed; otherwise a later line would
    // go to a closed descriptor or to whatever file reuses its number.
    setLogDescriptor(STDERR_FILENO);
    ::close(logFd);
    ::unsetenv("QIRO_SECRETS_HELPER");
  }
  // The variable is read again on every key request, so one test can switch scripts between two
  // calls of openLearnedCodec.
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
  // Exactly 32 characters, the only length secretToolKey accepts.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  // Any arguments other than "get learned" end the script with status 3, so a key in the codec
  // also proves the request was right. printf adds no line end, which would make 33 bytes and have
  // the key refused.
  useKeyStore("#!/bin/sh\n[ \"$1 $2\" = 'get learned' ] || exit 3\nprintf '%s' '" + key + "'\n");
  auto codec = openLearnedCodec();
  ASSERT_TRUE(codec->hasKey());
  EXPECT_TRUE(codec->requireKeyWrite);

  // What the codec writes opens with exactly the key store's key.
  const std::string path = dir.path() + "/personal-dictionary.json";
  ASSERT_TRUE(codec->writeFile(path, "{}"));
  // A second codec given the key directly, so reading the file back does not depend on what
  // openLearnedCodec installed.
  secureFileCodec reader;
  ASSERT_TRUE(reader.setKey(key));
  auto plain = reader.readFile(path);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->view(), "{}");
  EXPECT_EQ(testing::readTextFile(logPath), "");
}

TEST_F(LearnedCodecAtStart, AFailingOrMissingKeyStoreLeavesItLockedAndSilent) {
  // The two ways a key store that starts can fail: status 1 with a message, and status 0 with 5
  // bytes instead of 32. Both end in secretToolKey, so setKey is not reached and its log line is
  // not written.
  for (const std::string script : {"#!/bin/sh\necho 'no key' >&2\nexit 1\n", "#!/bin/sh\nprintf 'short'\n"}) {
    useKeyStore(script);
    auto codec = openLearnedCodec();
    EXPECT_FALSE(codec->hasKey());
    // Locked: nothing can be written in the clear.
    EXPECT_FALSE(codec->writeFile(dir.path() + "/x.json", "{}"));
  }
  ::setenv("QIRO_SECRETS_HELPER", (dir.path() + "/missing").c_str(), 1);
  // Here the program cannot even be started.
  EXPECT_FALSE(openLearnedCodec()->hasKey());
  EXPECT_EQ(testing::readTextFile(logPath), "");
}


// The four learned files as the service opens them, each holding what a crash, a bad copy or
// another key left behind.
TEST(LearnedStoresAtStart, UnreadableFilesGoAsideAndLockedOnesStay) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string otherKey = "fedcba9876543210fedcba9876543210";
  const std::string nonce(secureNonceSize, 'n');
  struct storeCase {
    const char* file;
    const char* description;
    std::function<result<void>(serviceComponents&)> change;
  };
  const storeCase stores[] = {
      {"personal-dictionary.json", "personal dictionary",
       [](serviceComponents& c) { return c.learned->accept("EN", "word"); }},
      {"prediction-history.json", "prediction history",
       [](serviceComponents& c) { return c.history->accept("a", "b", "EN"); }},
      {"url-history.json", "URL history",
       [](serviceComponents& c) -> result<void> {
         if (auto r = c.urls->accept("example.com"); !r) return fail(r.error());
         return {};
       }},
      {"clipboard-history.json", "clipboard history",
       [](serviceComponents& c) -> result<void> {
         if (auto r = c.clipboard->record("copied", 60); !r) return fail(r.error());
         return {};
       }},
  };
  struct fileCase {
    const char* name;
    std::function<std::string(const std::string& path)> bytes;
    bool keyHeld;
    const char* problem;
  };
  // The returned function outlives this call, so it copies k; nonce is held by reference and lives
  // as long as the test. Each file is sealed for the path it will be stored under, which is why
  // the bytes are made per store.
  const auto sealedWith = [&](const std::string& k) {
    return [&, k](const std::string& path) { return sealStateFile(k, nonce, path, "{}").value(); };
  };
  // The first four cases hold the right key and still cannot read the file, so it is moved aside.
  // In the last the file is sound and only the key is absent, so moving it would lose good data.
  const fileCase cases[] = {
      {"truncated JSON", [](const std::string&) { return std::string(R"({"a":)"); }, true,
       "unexpected end of JSON input"},
      {"truncated encrypted", [&](const std::string& path) { return sealedWith(key)(path).substr(0, 30); }, true,
       "invalid encrypted data"},
      {"not JSON", [](const std::string&) { return std::string("hello"); }, true,
       "invalid character 'h' looking for beginning of value"},
      {"wrong key", sealedWith(otherKey), true, "cipher: message authentication failed"},
      {"locked", sealedWith(key), false, "secure storage is locked"},
  };
  for (const fileCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::tempDirectory home;
    const serviceDirectories directories = serviceDirectories::forHome(home.path());
    std::map<std::string, std::string> written;
    for (const storeCase& store : stores) {
      const std::string path = joinPath(directories.dataDirectory, store.file);
      written[store.file] = c.bytes(path);
      testing::writeTextFile(path, written[store.file]);
    }
    testing::capturedLog log(home.path() + "/log");
    serviceComponents components;
    components.codec = std::make_unique<secureFileCodec>(/*requireKeyWrite=*/true);
    // The key has to be in place before openStores, or every case would behave as the locked one.
    if (c.keyHeld) {
      ASSERT_TRUE(components.codec->setKey(key));
    }
    openStores(components, directories);

    for (const storeCase& store : stores) {
      SCOPED_TRACE(store.file);
      const std::string path = joinPath(directories.dataDirectory, store.file);
      // Taken before the store is changed, so a copy found here was made by opening the store and
      // not by the write that follows.
      const auto copies = testing::unreadableCopies(path);
      auto changed = store.change(components);
      if (!c.keyHeld) {
        // Left where it is, and no write replaces it.
        EXPECT_TRUE(copies.empty());
        // The locked file is reported as ignored, with no "moved" line.
        EXPECT_NE(log.text().find("ignoring invalid " + std::string(store.description) + ": " + c.problem + "\n"),
                  std::string::npos)
            << log.text();
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message(), c.problem);
        EXPECT_EQ(testing::readTextFile(path), written[store.file]);
        continue;
      }
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(testing::readTextFile(copies[0]), written[store.file]);
      EXPECT_NE(log.text().find("moved unreadable " + std::string(store.description) + " " + path + " to " + copies[0] + "\n"),
                std::string::npos)
          << log.text();
      EXPECT_NE(log.text().find("ignoring invalid " + std::string(store.description) + ": " + c.problem + "\n"),
                std::string::npos)
          << log.text();
      // The store starts empty and works.
      EXPECT_TRUE(changed) << changed.error().message();
      // The change wrote a new encrypted file at the old path, even where plain text lay before.
      EXPECT_TRUE(secureFileCodec::encryptedPath(path));
    }
    // Per store, where the file went (when it moved) and why it was not read; nothing else.
    const std::string lines = log.text();
    // Four stores with two lines each give 8 when the key is held; the locked case has only the
    // "ignoring" line, so 4.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.keyHeld ? 8 : 4) << lines;
  }
}

}  // namespace
}  // namespace qiro
