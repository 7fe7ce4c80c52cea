/*
 * Exercises contentManager through its public calls, over a temporary content root, downloads
 * folder and manifest file. The fixture holds the manifest as editable JSON and builds the manager
 * from it on the first manager() or item() call, so a test has to edit the manifest before that
 * call or reset the built manager. Tests then put files, markers or jobs in place by hand and
 * check what the manager derives from them. No install is started, so nothing is downloaded.
 */
#include "helper/content/content_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using json = nlohmann::ordered_json;

// The fake clock returns this value, so the text of a written marker can be compared byte for
// byte.
constexpr int64_t fixedNow = 1700000000;
// These 17 bytes are the voice pack's whole content: its sizes and checksum are computed from
// them, so a file holding exactly this text matches the pack.
const std::string voiceData = "voice model bytes";

// A manager over a temporary content root and downloads folder, with its own environment.
class ContentManagerTest : public ::testing::Test {
 protected:
  // Fills only the JSON in memory. The manifest file is written later by manager(), which leaves
  // each test free to change it first.
  ContentManagerTest() {
    // Has no URL of its own, so its download address must come from a base URL. The space in the
    // archive name and the ampersand in the name exercise URL and JSON escaping.
    json dictionary{{"id", "dict-en"},
                    {"kind", "dictionary"},
                    {"name", "English & more"},
                    {"version", "2"},
                    {"archive", "dict en.tar.gz"},
                    {"sha256", std::string(64, '0')},
                    {"downloadBytes", 100},
                    {"installedBytes", 300},
                    {"paths", {"dictionaries/en.dict"}}};
    // The one raw pack: the loader demands equal download and installed sizes for it. Its checksum
    // is in upper case, which the loader accepts and keeps as it is, so matching has to work with
    // upper-case digits too.
    json voice{{"id", "voice-english-39"},
               {"kind", "voice"},
               {"name", "Voice"},
               {"version", "3"},
               {"archive", "english-39.bin"},
               {"rawFile", true},
               {"sha256", goToUpperHex(sha256Hex(voiceData))},
               {"downloadBytes", voiceData.size()},
               {"installedBytes", voiceData.size()},
               {"paths", {"voice/english-39.bin"}}};
    // Carries its own main and fallback URLs. The %20 in the fallback has to survive being parsed
    // and printed again.
    json chinese{{"id", "composition-chinese"},
                 {"kind", "composition"},
                 {"name", "Chinese"},
                 {"version", "1"},
                 {"archive", "chinese.zip"},
                 {"archiveFormat", "zip"},
                 {"url", "https://packs.example/chinese.zip"},
                 {"fallbackUrl", "https://mirror.example/a%20b/chinese.zip"},
                 {"sha256", std::string(64, 'b')},
                 {"downloadBytes", 5},
                 {"installedBytes", 6},
                 {"paths", {"composition/chinese"}}};
    manifest = json{{"formatVersion", 1},
                    {"contentVersion", "2024.1"},
                    {"baseUrl", "https://packs.example/v1"},
                    {"items", {dictionary, voice, chinese}}};
  }

  static std::string goToUpperHex(std::string hex) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }

  // Writes the manifest and builds the manager once, then returns that same instance. Later edits
  // to the manifest have no effect until built is reset.
  contentManager& manager() {
    if (!built) {
      testing::writeTextFile(manifestPath, manifest.dump());
      contentEnvironment env;
      // Looks the name up in the environment map at every call and gives an empty string for an
      // unset one, so the real process environment cannot influence a test.
      env.getenv = [this](const char* name) {
        const auto it = environment.find(name);
        return it == environment.end() ? std::string() : it->second;
      };
      env.unixNow = [] { return fixedNow; };
      // The extra slashes on both folders are deliberate: the manager has to strip them, and the
      // expected paths in the tests have none.
      auto made = newContentManager(root + "/", manifestPath, downloads + "//", std::move(env));
      EXPECT_TRUE(made.has_value()) << made.error().message();
      built = std::move(*made);
    }
    return *built;
  }
  // The reference points into the manifest owned by the current manager, so it must not be used
  // after built is reset.
  const contentItem& item(const std::string& id) {
    const contentItem* found = manager().item(id);
    EXPECT_NE(found, nullptr) << id;
    return *found;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so an unexpected special bit also fails a comparison.
    return st.st_mode & 07777;
  }

  // Member order matters. The directory comes first because the paths below are initialised from
  // it, and the manager comes last so that it is destroyed before the environment map its reader
  // uses and before the directory object.
  testing::tempDirectory dir{"qiro-content-manager"};
  std::string root = dir.path() + "/content";
  std::string downloads = dir.path() + "/Downloads";
  std::string manifestPath = dir.path() + "/manifest.json";
  std::map<std::string, std::string> environment;
  json manifest;
  std::unique_ptr<contentManager> built;
};

TEST_F(ContentManagerTest, StatusWithoutJobsIsIdle) {
  manifest["items"] = {manifest["items"][0]};
  const auto encoded = encodeContentStatus(manager().status());
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(*encoded,
            "{\"contentVersion\":\"2024.1\",\"root\":\"" + root +
                "\",\"items\":[{\"id\":\"dict-en\",\"kind\":\"dictionary\",\"name\":\"English \\u0026 more\","
                "\"version\":\"2\",\"archive\":\"dict en.tar.gz\",\"downloadBytes\":100,\"installedBytes\":300,"
                "\"installed\":false,\"available\":true,\"state\":\"idle\",\"doneBytes\":0,\"totalBytes\":0}]}");
}

TEST_F(ContentManagerTest, StatusReportsJobs) {
  // Makes the pack's path exist. Without a marker that alone is enough for installed(), so a false
  // value in the status below can come only from the job.
  testing::writeTextFile(root + "/composition/chinese/data", "x");
  contentManager& m = manager();
  contentJob failed;
  failed.state = "failed";
  failed.doneBytes = 40;
  failed.totalBytes = 100;
  failed.message = "download checksum verification failed";
  m.replaceJob("dict-en", failed);
  contentJob preparing;
  preparing.state = "installing";
  preparing.totalBytes = 5;
  m.replaceJob("composition-chinese", preparing);
  m.updateJob("composition-chinese", [](contentJob& j) { j.doneBytes = 5; });
  m.updateJob("voice-english-39", [](contentJob& j) { j.state = "installed"; });  // no job: nothing

  auto status = m.status();
  ASSERT_EQ(status.items.size(), 3u);
  EXPECT_EQ(status.items[0].state, "failed");
  EXPECT_EQ(status.items[0].doneBytes, 40);
  EXPECT_EQ(status.items[0].message, "download checksum verification failed");
  // Still idle: updateJob on a pack without a job did not create one.
  EXPECT_EQ(status.items[1].state, "idle");
  // Conversion data being prepared is not installed yet, though its files are there.
  EXPECT_EQ(status.items[2].state, "installing");
  EXPECT_EQ(status.items[2].doneBytes, 5);
  EXPECT_FALSE(status.items[2].installed);

  const auto encoded = encodeContentStatus(status);
  ASSERT_TRUE(encoded.has_value());
  // The closing brace in the searched text checks that message is the last key of its item.
  EXPECT_NE(encoded->find("\"totalBytes\":100,\"message\":\"download checksum verification failed\"}"),
            std::string::npos);

  // Only the job's state changes here and no file does, so installed turns true because the job is
  // no longer busy.
  m.updateJob("composition-chinese", [](contentJob& j) { j.state = "installed"; });
  EXPECT_TRUE(m.status().items[2].installed);
  m.dropJob("dict-en");
  EXPECT_EQ(m.status().items[0].state, "idle");
  EXPECT_FALSE(m.job("dict-en").has_value());
}

TEST_F(ContentManagerTest, RootAndDownloadsAreCleanedAndDestinationsStayBelowRoot) {
  contentManager& m = manager();
  EXPECT_EQ(m.root(), root);
  EXPECT_EQ(m.downloadsDir(), downloads);
  // A backslash counts as a separator, so the result is voice/x.bin below the root.
  EXPECT_EQ(m.destination("voice\\x.bin").value(), root + "/voice/x.bin");
  EXPECT_EQ(m.destination("../x").error().message(), "unsafe relative path");
  EXPECT_EQ(m.item("nothing"), nullptr);
}

// Calls newContentManager directly because manager() expects success. The manifest lacks every key
// but the version, yet the error names the version: absent keys do not make decoding fail.
TEST_F(ContentManagerTest, ManagerIsNotBuiltFromABadManifest) {
  testing::writeTextFile(manifestPath, R"({"formatVersion":2})");
  const auto made = newContentManager(root, manifestPath, downloads);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "unsupported content manifest format 2");
}

TEST_F(ContentManagerTest, MarkerIsPrivateCompactJson) {
  ASSERT_TRUE(manager().writeInstalledMarker(item("dict-en")).has_value());
  // The pack id forms the file name, which gives each pack its own marker.
  const std::string marker = root + "/.installed/dict-en.json";
  EXPECT_EQ(testing::readTextFile(marker),
            R"({"id":"dict-en","version":"2","sha256":")" + std::string(64, '0') +
                R"(","installedAt":1700000000})");
  EXPECT_EQ(modeOf(marker), 0600u);
  EXPECT_EQ(modeOf(root + "/.installed"), 0700u);
  // Nothing may be left under the .new name beside the finished marker.
  EXPECT_FALSE(pathAvailable(marker + ".new"));
  EXPECT_EQ(manager().installedVersion("dict-en"), "2");

  // A marker that does not parse, one whose version is a number and one that does not exist all
  // read as an empty version instead of an error.
  testing::writeTextFile(marker, "{not json");
  EXPECT_EQ(manager().installedVersion("dict-en"), "");
  testing::writeTextFile(marker, R"({"version":7})");
  EXPECT_EQ(manager().installedVersion("dict-en"), "");
  EXPECT_EQ(manager().installedVersion("voice-english-39"), "");
}

TEST_F(ContentManagerTest, InstalledNeedsThePathAndAMatchingOrMissingMarker) {
  contentManager& m = manager();
  const contentItem& dictionary = item("dict-en");
  EXPECT_FALSE(m.installed(dictionary));

  // Files copied by hand, no marker.
  testing::writeTextFile(root + "/dictionaries/en.dict", "words");
  EXPECT_TRUE(m.installed(dictionary));

  // This marker has neither sha256 nor installedAt; a matching version is enough.
  testing::writeTextFile(root + "/.installed/dict-en.json", R"({"id":"dict-en","version":"2"})");
  EXPECT_TRUE(m.installed(dictionary));

  // An older version of an archive pack must be installed again.
  testing::writeTextFile(root + "/.installed/dict-en.json", R"({"id":"dict-en","version":"1"})");
  EXPECT_FALSE(m.installed(dictionary));

  // A directory pack counts as there.
  testing::writeTextFile(root + "/composition/chinese/table", "x");
  EXPECT_TRUE(m.installed(item("composition-chinese")));
}

// The manifest says version 3 and the marker version 2. When size and checksum match, installed()
// also rewrites the marker, so it has to run before installedVersion is read: 3 after a match, 2
// otherwise.
TEST_F(ContentManagerTest, RawPackOfOlderMarkerCountsWhenItsBytesMatch) {
  contentManager& m = manager();
  const contentItem& voice = item("voice-english-39");
  const std::string file = root + "/voice/english-39.bin";
  const std::string marker = root + "/.installed/voice-english-39.json";
  const std::string oldMarker = R"({"id":"voice-english-39","version":"2","sha256":"x","installedAt":1})";

  struct rawCase {
    std::string label;
    std::string content;
    bool installed;
  };
  // The first case has the right 17 bytes in length and fails on the checksum, the second has 16
  // and fails on size. The matching case must stay last, since the check after the loop reads the
  // marker it rewrote.
  const rawCase cases[] = {
      {"other bytes of the same size", std::string(voiceData.size(), 'x'), false},
      {"one byte short", voiceData.substr(1), false},
      {"matching", voiceData, true},
  };
  for (const auto& c : cases) {
    testing::writeTextFile(file, c.content);
    // Put back in each round, so that a case never sees a marker rewritten by an earlier one.
    testing::writeTextFile(marker, oldMarker);
    EXPECT_EQ(m.installed(voice), c.installed) << c.label;
    EXPECT_EQ(m.installedVersion("voice-english-39"), c.installed ? "3" : "2") << c.label;
  }
  EXPECT_EQ(testing::readTextFile(marker),
            R"({"id":"voice-english-39","version":"3","sha256":")" + voice.sha256 + R"(","installedAt":1700000000})");

  EXPECT_TRUE(rawContentMatches(voice, file));
  // The same bytes must not count once the pack is no longer raw, and a directory is refused
  // because only a regular file can match.
  contentItem archived = voice;
  archived.rawFile = false;
  EXPECT_FALSE(rawContentMatches(archived, file));
  EXPECT_FALSE(rawContentMatches(voice, root + "/voice"));
}

TEST_F(ContentManagerTest, LocalArchivePrefersTheContentFolder) {
  contentManager& m = manager();
  const contentItem& dictionary = item("dict-en");
  EXPECT_EQ(m.localArchive(dictionary), "");
  testing::writeTextFile(downloads + "/dict en.tar.gz", "archive");
  EXPECT_EQ(m.localArchive(dictionary), downloads + "/dict en.tar.gz");
  testing::writeTextFile(downloads + "/QIRO-Keyboard-content/dict en.tar.gz", "");
  EXPECT_EQ(m.localArchive(dictionary), downloads + "/dict en.tar.gz");  // empty files do not count
  // With content in it, the sub-folder copy wins although the other copy is still there.
  testing::writeTextFile(downloads + "/QIRO-Keyboard-content/dict en.tar.gz", "archive");
  EXPECT_EQ(m.localArchive(dictionary), downloads + "/QIRO-Keyboard-content/dict en.tar.gz");
}

TEST_F(ContentManagerTest, RemoteURLs) {
  struct urlCase {
    std::string label;
    std::string manifestBase;
    std::map<std::string, std::string> env;
    std::string id;
    std::vector<std::string> urls;  // empty: the call fails with message
    std::string message;
  };
  const std::string dict = "dict-en";
  const std::string chinese = "composition-chinese";
  // A base path of v1 or v1/, even with spaces around it, leads to v1/dict%20en.tar.gz. A base
  // from the environment replaces the pack's own URLs as well, so the Chinese pack then has one
  // URL instead of two. Plain http passes only when the flag is exactly 1 and the host is
  // localhost or the IPv4 loopback; the IPv6 loopback is refused.
  const urlCase cases[] = {
      {"base path keeps its last element", "https://packs.example/v1", {}, dict,
       {"https://packs.example/v1/dict%20en.tar.gz"}, ""},
      {"base with trailing slash", " https://packs.example/v1/ ", {}, dict,
       {"https://packs.example/v1/dict%20en.tar.gz"}, ""},
      {"base without path", "https://packs.example", {}, dict, {"https://packs.example/dict%20en.tar.gz"}, ""},
      {"item urls, printed again", "https://packs.example/v1", {}, chinese,
       {"https://packs.example/chinese.zip", "https://mirror.example/a%20b/chinese.zip"}, ""},
      {"environment base overrides item urls", "", {{"QIRO_CONTENT_BASE_URL", " https://env.example/p "}},
       chinese, {"https://env.example/p/chinese.zip"}, ""},
      {"insecure loopback", "http://127.0.0.1:8080/packs", {{"QIRO_ALLOW_INSECURE_CONTENT", "1"}}, dict,
       {"http://127.0.0.1:8080/packs/dict%20en.tar.gz"}, ""},
      {"insecure localhost from environment", "https://packs.example/v1",
       {{"QIRO_ALLOW_INSECURE_CONTENT", "1"}, {"QIRO_CONTENT_BASE_URL", "http://localhost/"}}, dict,
       {"http://localhost/dict%20en.tar.gz"}, ""},
      {"http without the flag", "http://127.0.0.1:8080/packs", {}, dict, {}, "content downloads require HTTPS"},
      {"flag other than 1", "http://127.0.0.1/", {{"QIRO_ALLOW_INSECURE_CONTENT", "true"}}, dict, {},
       "content downloads require HTTPS"},
      {"flag on a remote host", "http://packs.example/", {{"QIRO_ALLOW_INSECURE_CONTENT", "1"}}, dict, {},
       "content downloads require HTTPS"},
      {"flag on IPv6 loopback", "http://[::1]/", {{"QIRO_ALLOW_INSECURE_CONTENT", "1"}}, dict, {},
       "content downloads require HTTPS"},
      {"no server", "", {}, dict, {}, "download server is not configured"},
      {"server without host", "https:///packs", {}, dict, {}, "invalid content download server"},
      {"unparsable server", "https://h:port/", {}, dict, {}, "invalid content download server"},
  };
  for (const auto& c : cases) {
    // The loader does not check baseUrl, so even an unparsable one builds a manager and the error
    // appears only in remoteURLs.
    manifest["baseUrl"] = c.manifestBase;
    // Without this reset manager() would keep returning the first case's instance with its old
    // base URL.
    built.reset();
    environment = c.env;
    const auto urls = manager().remoteURLs(item(c.id));
    if (c.urls.empty()) {
      ASSERT_FALSE(urls.has_value()) << c.label;
      EXPECT_EQ(urls.error().message(), c.message) << c.label;
    } else {
      ASSERT_TRUE(urls.has_value()) << c.label << ": " << urls.error().message();
      EXPECT_EQ(*urls, c.urls) << c.label;
    }
  }
}

// A fallback URL without a main URL is not used: the list holds just the address made from the
// base, not the mirror.
TEST_F(ContentManagerTest, FallbackOnlyItemUsesTheBase) {
  manifest["items"][0]["fallbackUrl"] = "https://mirror.example/dict.tar.gz";
  const auto urls = manager().remoteURLs(item("dict-en"));
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(*urls, std::vector<std::string>{"https://packs.example/v1/dict%20en.tar.gz"});
}

// Left unescaped, the question mark or hash would start a query or fragment and cut the name
// short. They become %3F and %23, the semicolon %3B and the percent sign %25, while the colon may
// stay.
TEST_F(ContentManagerTest, ArchiveNameIsOneEscapedSegment) {
  manifest["items"][0]["archive"] = "a;b?c#d:e%.tar.gz";
  const auto urls = manager().remoteURLs(item("dict-en"));
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(*urls, std::vector<std::string>{"https://packs.example/v1/a%3Bb%3Fc%23d:e%25.tar.gz"});
}

TEST_F(ContentManagerTest, AvailableFromALocalCopyOrAServer) {
  // Without a base URL the dictionary pack has no server to come from.
  manifest.erase("baseUrl");
  contentManager& m = manager();
  EXPECT_FALSE(m.itemAvailable(item("dict-en")));
  EXPECT_TRUE(m.itemAvailable(item("composition-chinese")));  // its own URLs
  // The file appears after the manager was built, so itemAvailable has to look in the folder at
  // each call.
  testing::writeTextFile(downloads + "/dict en.tar.gz", "archive");
  EXPECT_TRUE(m.itemAvailable(item("dict-en")));
}

}  // namespace
}  // namespace qiro
