#include "helper/vault/credential_zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "helper/base/context.h"
#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/process.h"
#include "tests/support/raw_zip.h"
#include "tests/support/service_harness.h"
#include "tests/support/test_archive.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;
using testing::readTextFile;
using testing::readZIP;
using testing::readZIPLayout;
using testing::tempDirectory;
using testing::zipContents;
using testing::zipHeader;
using testing::zipLayout;

const auto modified = std::chrono::system_clock::time_point{} + 1772643909s;

// Members around the edges of the AES block (16 bytes), the deflater's output pieces and the key
// stream (64 KiB), a carry into the counter's third byte (more than 1 MiB of ciphertext), several
// input pieces (1 MiB), an empty member and a name that is not ASCII.
std::vector<std::pair<std::string, std::string>> edgeMembers() {
  std::vector<std::pair<std::string, std::string>> members = {
      {"empty", ""}, {"one", "x"}, {"fifteen", std::string(15, 'a')}, {"sixteen", std::string(16, 'b')},
      {"seventeen", std::string(17, 'c')}, {"p\xc3\xa4sswords.csv", "name,url\n"},
  };
  auto random = randomBytes((size_t{1} << 20) + 70000);
  EXPECT_TRUE(random);
  members.emplace_back("random.bin", random.value_or(""));
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 20); ++i) text += "login " + std::to_string(i) + ",https://site.test,ann,pw\n";
  members.emplace_back("logins.csv", text);
  return members;
}

std::string writeArchive(const std::string& path, std::string_view password,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_GE(fd.get(), 0);
  credentialZIPWriter zip(fd.get(), password, modified);
  for (const auto& [name, data] : members) {
    const auto added = zip.add(name, data);
    EXPECT_TRUE(added) << added.error().message();
  }
  const auto finished = zip.finish();
  EXPECT_TRUE(finished) << finished.error().message();
  return path;
}

TEST(credentialZIPWriterTest, EveryMemberReadsBackWithAndWithoutAPassword) {
  // As the service does at start: libarchive gives non-ASCII names only in a UTF-8 locale.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  tempDirectory dir("qiro-zip-writer");
  const auto members = edgeMembers();
  for (const std::string password : {"", "pass word \xc3\xa9"}) {
    SCOPED_TRACE(password);
    const bool encrypted = !password.empty();
    const std::string path = writeArchive(dir.path() + (encrypted ? "/aes.zip" : "/plain.zip"), password, members);
    const zipContents got = readZIP(path, password);
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.members.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(got.members[i].first, members[i].first);
      // Compared whole, not printed: the large members would flood the log.
      EXPECT_TRUE(got.members[i].second == members[i].second)
          << members[i].first << ": " << got.members[i].second.size() << " bytes read back, " << members[i].second.size()
          << " written";
    }
    if (encrypted) {
      EXPECT_NE(readZIP(path, "pass word").error, "");
    }

    const std::string raw = readTextFile(path);
    const zipLayout layout = readZIPLayout(raw);
    ASSERT_EQ(layout.error, "");
    ASSERT_EQ(layout.central.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      for (const zipHeader& h : {layout.local[i], layout.central[i]}) {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.name, members[i].first);
        EXPECT_EQ(h.size, members[i].second.size());
        EXPECT_EQ(h.compressedSize, layout.central[i].compressedSize);
        EXPECT_EQ((h.flags & (1 << 11)) != 0, h.name == "p\xc3\xa4sswords.csv");
        EXPECT_EQ(h.method, encrypted ? 99 : 8);
        EXPECT_EQ(h.aes, encrypted);
        if (encrypted) {
          EXPECT_EQ(h.crc, 0u);
        }
      }
      EXPECT_EQ(layout.central[i].externalAttributes >> 16, 0100600u);
    }
    if (encrypted) {
      // Salt and verifier, ciphertext, authentication code; the random member does not shrink.
      EXPECT_GE(layout.central[6].compressedSize, 16 + 2 + members[6].second.size() + 10);
      // Every member has a salt of its own.
      EXPECT_NE(raw.substr(layout.local[0].localOffset + 30 + 5 + 11, 16),
                raw.substr(layout.local[1].localOffset + 30 + 3 + 11, 16));
    }
  }
}

result<processResult> runTool(const std::string& tool, std::vector<std::string> args) {
  processSpec command;
  command.path = tool;
  command.args = std::move(args);
  return runProcess(context::background().withTimeout(60s), command);
}

TEST(credentialZIPWriterTest, SevenZipTestsBothArchives) {
  if (::access("/usr/bin/7z", X_OK) != 0) GTEST_SKIP() << "/usr/bin/7z is not installed (p7zip-full)";
  tempDirectory dir("qiro-zip-writer");
  const auto members = edgeMembers();
  const std::string plain = writeArchive(dir.path() + "/plain.zip", "", members);
  const std::string aes = writeArchive(dir.path() + "/aes.zip", "s3cret", members);
  auto plainTest = runTool("/usr/bin/7z", {"t", plain});
  ASSERT_TRUE(plainTest);
  EXPECT_EQ(plainTest->status.exitCode, 0) << plainTest->stdoutData;
  auto aesTest = runTool("/usr/bin/7z", {"t", "-ps3cret", aes});
  ASSERT_TRUE(aesTest);
  EXPECT_EQ(aesTest->status.exitCode, 0) << aesTest->stdoutData;
  EXPECT_THAT(aesTest->stdoutData, ::testing::HasSubstr("Files: 8"));
  auto wrong = runTool("/usr/bin/7z", {"t", "-ps3creT", aes});
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->status.exitCode, 0);
}

TEST(credentialZIPWriterTest, PythonZipfileReadsThePlainArchive) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  tempDirectory dir("qiro-zip-writer");
  const auto members = edgeMembers();
  const std::string plain = writeArchive(dir.path() + "/plain.zip", "", members);
  auto python = runTool("/usr/bin/python3",
                        {"-c",
                         "import hashlib, json, sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "print(json.dumps({'testzip': z.testzip(), 'members': [[i.filename, list(i.date_time),\n"
                         "    hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]}))\n",
                         plain});
  ASSERT_TRUE(python);
  ASSERT_EQ(python->status.exitCode, 0) << python->stderrData;
  const nlohmann::json got = nlohmann::json::parse(python->stdoutData);
  EXPECT_TRUE(got["testzip"].is_null()) << got["testzip"];
  // The DOS time, in local time, to the even second below.
  const std::time_t t = std::chrono::system_clock::to_time_t(modified);
  std::tm local{};
  localtime_r(&t, &local);
  const std::vector<int> dateTime = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                     local.tm_hour,        local.tm_min,     local.tm_sec / 2 * 2};
  ASSERT_EQ(got["members"].size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(got["members"][i][0], members[i].first);
    EXPECT_EQ(got["members"][i][1].get<std::vector<int>>(), dateTime);
    EXPECT_EQ(got["members"][i][2], sha256Hex(members[i].second));
  }
}

}  // namespace
}  // namespace qiro
