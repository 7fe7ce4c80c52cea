/*
 * Exercises the manifest loader end to end: JSON built in memory is written to a temporary file
 * and read back through loadContentManifest, so reading, decoding and validation are covered
 * together. Refusal cases start from two valid items, apply a small change and compare the whole
 * message, which pins both the wording and the order of the rules. The last test loads the
 * manifest kept in the source tree.
 */
#include "helper/content/content_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using json = nlohmann::ordered_json;

// Sixty-four hex digits, the length of a SHA-256 digest. The refusal table shortens this text to
// 63 characters, or ends it in g, to reach two different messages.
const std::string checksum(64, 'a');

// Derives the archive name and the path from the id, so items made with different ids share
// neither. The unequal sizes, 10 and 20, suit an archive; a case that sets rawFile must also make
// them equal unless it wants the raw size error.
json validItem(const std::string& id) {
  return json{{"id", id},
              {"kind", "dictionary"},
              {"name", "English dictionary"},
              {"version", "1"},
              {"archive", id + ".tar.gz"},
              {"sha256", checksum},
              {"downloadBytes", 10},
              {"installedBytes", 20},
              {"paths", {"dictionaries/" + id + ".dict"}}};
}

// gtest builds a new fixture object for each test, so dir and path are made anew, while several
// loads within one test reuse the same path.
class ContentManifestTest : public ::testing::Test {
 protected:
  result<contentManifest> load(const json& manifest) { return loadText(manifest.dump()); }
  // Takes plain text so that malformed JSON, which a json value cannot hold, can be loaded too.
  result<contentManifest> loadText(const std::string& text) {
    testing::writeTextFile(path, text);
    return loadContentManifest(path);
  }
  // A manifest of two valid items with one change applied.
  result<contentManifest> loadChanged(const std::function<void(json&)>& change) {
    // The inner braces become a JSON array because their elements are objects, not pairs of a name
    // and a value. Both items are valid and distinct until change runs.
    json manifest{{"formatVersion", 1}, {"items", {validItem("first"), validItem("second")}}};
    change(manifest);
    return load(manifest);
  }

  // Declared before path, because members are initialized in declaration order and path is built
  // from dir.
  testing::tempDirectory dir{"qiro-content-manifest"};
  std::string path = dir.path() + "/manifest.json";
};

// The three items cover accepted variations: a raw file with a backslash in its path, a zip pack
// with an upper-case checksum, and an id of 64 characters, the longest allowed.
TEST_F(ContentManifestTest, LoadsItemsInOrderWithCleanPaths) {
  json raw = validItem("voice-english-39");
  raw["kind"] = "voice";
  raw["rawFile"] = true;
  // A raw file is installed just as it was downloaded, so this must equal the 10 download bytes
  // set by validItem.
  raw["installedBytes"] = 10;
  // The literal holds a single backslash, which loading turns into the slash expected further
  // down.
  raw["paths"] = {"voice\\english-39.bin"};
  // An upper-case scheme is accepted, and the address is kept as written.
  raw["url"] = "HTTPS://packs.example/voice.bin";
  raw["fallbackUrl"] = "https://mirror.example/voice.bin";
  raw["futureField"] = {1, 2};  // unknown keys are ignored
  json zip = validItem("composition-japanese");
  zip["archiveFormat"] = "zip";
  // Upper-case hex digits count as valid in a checksum.
  zip["sha256"] = std::string(64, 'F');
  const json manifest{{"formatVersion", 1},
                      {"contentVersion", "2024.1"},
                      {"baseUrl", "https://packs.example/v1"},
                      {"items", {raw, zip, validItem(std::string(64, 'a'))}}};

  const auto loaded = load(manifest);
  // A failed load has to end the test here, since the lines below dereference the result.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->contentVersion, "2024.1");
  EXPECT_EQ(loaded->baseURL, "https://packs.example/v1");
  ASSERT_EQ(loaded->items.size(), 3u);
  const contentItem& voice = loaded->items[0];
  EXPECT_EQ(voice.id, "voice-english-39");
  EXPECT_EQ(voice.kind, "voice");
  EXPECT_TRUE(voice.rawFile);
  EXPECT_EQ(voice.paths, std::vector<std::string>{"voice/english-39.bin"});
  EXPECT_EQ(voice.downloadURL, "HTTPS://packs.example/voice.bin");
  EXPECT_EQ(voice.fallbackURL, "https://mirror.example/voice.bin");
  EXPECT_EQ(voice.downloadBytes, 10);
  EXPECT_EQ(loaded->items[1].archiveFormat, "zip");
  EXPECT_EQ(loaded->items[2].id, std::string(64, 'a'));
}

// Several entries sit just past a limit, such as an id of 65 characters where 64 are allowed, so a
// rule that is off by one shows up here.
TEST_F(ContentManifestTest, EveryRuleRefusesWithItsMessage) {
  struct ruleCase {
    std::string label;
    std::function<void(json&)> change;
    std::string message;
  };
  // Aims a change at the second item. The first stays valid, which shows that checking goes on
  // past a good item and gives the duplicate case an id to clash with.
  const auto second = [](std::function<void(json&)> f) {
    // f is moved into the returned lambda, which then owns it and can outlive this call.
    return [f = std::move(f)](json& m) { f(m["items"][1]); };
  };
  // Removed keys act like default values: without formatVersion the message reports format 0, and
  // without an id it quotes an empty text.
  const ruleCase cases[] = {
      {"format 2", [](json& m) { m["formatVersion"] = 2; }, "unsupported content manifest format 2"},
      {"no format", [](json& m) { m.erase("formatVersion"); }, "unsupported content manifest format 0"},
      {"duplicate", second([](json& i) { i["id"] = "first"; }), R"(invalid or duplicate content id "first")"},
      {"capital", second([](json& i) { i["id"] = "Second"; }), R"(invalid or duplicate content id "Second")"},
      {"underscore", second([](json& i) { i["id"] = "a_b"; }), R"(invalid or duplicate content id "a_b")"},
      {"65 characters", second([](json& i) { i["id"] = std::string(65, 'a'); }),
       "invalid or duplicate content id \"" + std::string(65, 'a') + "\""},
      {"leading dash", second([](json& i) { i["id"] = "-a"; }), R"(invalid or duplicate content id "-a")"},
      {"trailing newline", second([](json& i) { i["id"] = "a\n"; }), R"(invalid or duplicate content id "a\n")"},
      {"no id", second([](json& i) { i.erase("id"); }), R"(invalid or duplicate content id "")"},
      {"no name", second([](json& i) { i["name"] = ""; }), R"(incomplete content item "second")"},
      {"no version", second([](json& i) { i.erase("version"); }), R"(incomplete content item "second")"},
      {"no archive", second([](json& i) { i["archive"] = ""; }), R"(incomplete content item "second")"},
      {"short checksum", second([](json& i) { i["sha256"] = std::string(63, 'a'); }),
       R"(incomplete content item "second")"},
      {"zero download", second([](json& i) { i["downloadBytes"] = 0; }), R"(incomplete content item "second")"},
      {"negative installed", second([](json& i) { i["installedBytes"] = -1; }),
       R"(incomplete content item "second")"},
      {"no paths", second([](json& i) { i["paths"] = json::array(); }), R"(incomplete content item "second")"},
      {"two paths", second([](json& i) { i["paths"] = {"a", "b"}; }), R"(incomplete content item "second")"},
      {"checksum not hex", second([](json& i) { i["sha256"] = std::string(63, 'a') + "g"; }),
       R"(invalid checksum for "second")"},
      {"dot-dot inside", second([](json& i) { i["paths"] = {"voice/../voice/x.bin"}; }),
       R"(invalid path for "second": unsafe relative path)"},
      {"leading dot", second([](json& i) { i["paths"] = {"./voice"}; }),
       R"(invalid path for "second": unsafe relative path)"},
      {"absolute", second([](json& i) { i["paths"] = {"/voice"}; }),
       R"(invalid path for "second": unsafe relative path)"},
      {"trailing slash", second([](json& i) { i["paths"] = {"voice/"}; }),
       R"(invalid path for "second": unsafe relative path)"},
      {"archive slash", second([](json& i) { i["archive"] = "a/b.tar.gz"; }),
       R"(invalid archive name for "second")"},
      {"archive backslash", second([](json& i) { i["archive"] = "a\\b.tar.gz"; }),
       R"(invalid archive name for "second")"},
      {"raw size", second([](json& i) { i["rawFile"] = true; }), R"(raw content size differs for "second")"},
      {"tar format named", second([](json& i) { i["archiveFormat"] = "tar"; }),
       R"(invalid archive format for "second")"},
      {"zip upper case", second([](json& i) { i["archiveFormat"] = "ZIP"; }),
       R"(invalid archive format for "second")"},
      {"raw zip",
       second([](json& i) {
         // With validItem's 20 installed bytes the raw size rule would answer first; setting 10
         // lets the check get as far as the archive format.
         i["rawFile"] = true;
         i["installedBytes"] = 10;
         i["archiveFormat"] = "zip";
       }),
       R"(invalid archive format for "second")"},
      {"http url", second([](json& i) { i["url"] = "http://127.0.0.1/x"; }), R"(invalid download URL for "second")"},
      {"no host", second([](json& i) { i["url"] = "https:///x"; }), R"(invalid download URL for "second")"},
      {"unparsable", second([](json& i) { i["url"] = "https://h:x/"; }), R"(invalid download URL for "second")"},
      {"http fallback", second([](json& i) { i["fallbackUrl"] = "http://h/x"; }),
       R"(invalid download URL for "second")"},
      // The first failing check of the first failing item decides.
      {"first check wins",
       second([](json& i) {
         // Both the id and the name are broken here, and the id rule comes first.
         i["id"] = "Bad";
         i["name"] = "";
       }),
       R"(invalid or duplicate content id "Bad")"},
      {"first item wins",
       [](json& m) {
         // The first item breaks a later rule than the second does, yet its message is expected:
         // items are checked one after another, not rule by rule across the list.
         m["items"][0]["paths"] = {"/x"};
         m["items"][1]["id"] = "Bad";
       },
       R"(invalid path for "first": unsafe relative path)"},
  };
  for (const auto& c : cases) {
    const auto loaded = loadChanged(c.change);
    // An entry that loads ends the whole test, as there is no error to compare; a wrong message
    // only marks a failure and lets the loop go on.
    ASSERT_FALSE(loaded.has_value()) << c.label;
    EXPECT_EQ(loaded.error().message(), c.message) << c.label;
  }
}

// Failures found before validation keep their own text, with no mention of a content item added.
TEST_F(ContentManifestTest, ReadAndDecodeErrorsComeBackAsTheyAre) {
  const auto missing = loadContentManifest(dir.path() + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.json: no such file or directory");

  // The object is cut off after its comma, so the parser runs out of input and does not meet a
  // wrong character.
  EXPECT_EQ(loadText("{\"formatVersion\":1,").error().message(), "unexpected end of JSON input");

  // Text is not converted to a number, even when it holds only digits.
  const auto wrongType = loadChanged([](json& m) { m["items"][0]["downloadBytes"] = "10"; });
  ASSERT_FALSE(wrongType.has_value());
  // Only a fragment is looked for, which leaves the rest of the message open.
  EXPECT_NE(wrongType.error().message().find("json: cannot unmarshal string into Go struct field"),
            std::string::npos)
      << wrongType.error().message();
}

// QIRO_SOURCE_DIR must expand to a string literal, since it is joined to the rest of the path at
// compile time. Items are checked by position, so adding, removing or reordering packs in
// data/manifest.json can mean changing the numbers here.
TEST(ContentManifestExampleTest, ShippedExampleLoads) {
  const auto loaded = loadContentManifest(QIRO_SOURCE_DIR "/data/manifest.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->items.size(), 8u);
  EXPECT_EQ(loaded->items[3].archiveFormat, "zip");
  EXPECT_EQ(loaded->items[5].paths, std::vector<std::string>{"voice/english-39.bin"});
  EXPECT_EQ(loaded->items[6].paths, std::vector<std::string>{"composition/chinese"});
  EXPECT_EQ(loaded->items[7].paths, std::vector<std::string>{"composition/japanese/mozc.data"});
}

}  // namespace
}  // namespace qiro
