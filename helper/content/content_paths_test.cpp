/*
 * Checks the path rule, the choice of content root and the availability test against known inputs,
 * with a map in place of the process environment and real files, links and a fifo in a temporary
 * directory.
 */
#include "helper/content/content_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

TEST(ContentPathsTest, SafeRelativePathsOnlyInCleanForm) {
  // White space is dropped at the ends only. "..hidden/x" passes because a name may begin with two
  // dots as long as it is not the parent directory itself.
  const std::pair<std::string, std::string> accepted[] = {
      {"voice/x.bin", "voice/x.bin"},
      {" dictionaries/en.dict\n", "dictionaries/en.dict"},
      {"composition\\japanese\\mozc.data", "composition/japanese/mozc.data"},
      {"..hidden/x", "..hidden/x"},
      {"a", "a"},
  };
  for (const auto& [input, want] : accepted) {
    const auto path = safeContentRelativePath(input);
    ASSERT_TRUE(path.has_value()) << input;
    EXPECT_EQ(*path, want) << input;
  }
  // "voice/../voice/x.bin" is refused although it cleans to an accepted path. The last two entries
  // turn into "/voice" and "voice/../../x" before they are judged.
  const std::string refused[] = {
      "", "  ", ".", "..", "../x", "voice/../voice/x.bin", "./voice", "/voice", "voice/", "a//b", "a/./b",
      "a/..", "\\voice", "voice\\..\\..\\x",
  };
  for (const auto& input : refused) {
    const auto path = safeContentRelativePath(input);
    ASSERT_FALSE(path.has_value()) << input;
    EXPECT_EQ(path.error().message(), "unsafe relative path") << input;
  }
}

TEST(ContentPathsTest, ContentRootFromEnvironmentThenHome) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so the next call sees each later change to the map.
  const environmentReader getenv = [&env](const char* name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  EXPECT_EQ(optionalContentRoot(getenv), "");
  // The trailing slash must not lead to a double slash in the joined path.
  env["HOME"] = "/home/user/";
  EXPECT_EQ(optionalContentRoot(getenv), "/home/user/.local/share/qiro-keyboard-sailfish/content");
  // White space alone counts as unset, so the home directory still decides.
  env["QIRO_CONTENT_ROOT"] = " \t";
  EXPECT_EQ(optionalContentRoot(getenv), "/home/user/.local/share/qiro-keyboard-sailfish/content");
  // Trimming leaves "/srv//packs/../content/"; cleaning then drops the double slash, packs
  // together with its "..", and the final slash.
  env["QIRO_CONTENT_ROOT"] = " /srv//packs/../content/ ";
  EXPECT_EQ(optionalContentRoot(getenv), "/srv/content");
}

TEST(ContentPathsTest, AvailabilityFollowsLinks) {
  testing::tempDirectory dir("qiro-content-paths");
  const std::string& d = dir.path();
  testing::writeTextFile(d + "/file", "x");
  testing::writeTextFile(d + "/empty", "");
  ASSERT_EQ(::symlink("file", (d + "/link").c_str()), 0);
  // symlink does not need its target to exist, so this call succeeds and leaves a link to nothing.
  ASSERT_EQ(::symlink("missing", (d + "/dangling").c_str()), 0);
  // A fifo exists and stat succeeds on it, but it is neither a directory nor a regular file.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

  struct availabilityCase {
    std::string name;
    bool available;
  };
  const availabilityCase cases[] = {
      {"", true},  // the directory itself
      {"/file", true},
      {"/empty", true},
      {"/link", true},
      {"/dangling", false},
      {"/fifo", false},
      {"/missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathAvailable(d + c.name), c.available) << c.name;
}

}  // namespace
}  // namespace qiro
