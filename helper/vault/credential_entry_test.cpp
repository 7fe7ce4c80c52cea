/*
 * These tests fix what a saved login looks like outside the program and how it is read back.
 * Entries built by makeEntry go through the JSON writers, the search rule and assignment, and
 * hand-written JSON goes through decodeCredentialEntries. The expected strings are compared whole,
 * so key order, escaping and the wording of errors all count as behaviour. No test shares state
 * with another.
 */
#include "helper/vault/credential_entry.h"

#include <gtest/gtest.h>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"

namespace qiro {
namespace {

// The ID and both times are fixed, so the expected JSON can be written out in full and only the
// four arguments vary.
credentialEntry makeEntry(std::string label, std::string origin, std::string username, std::string password) {
  credentialEntry e;
  e.ID = "0123456789abcdef0123456789abcdef";
  e.Label = std::move(label);
  e.Origin = std::move(origin);
  e.Username = std::move(username);
  e.Password = std::move(password);
  e.CreatedAt = 1700000000;
  e.UpdatedAt = 1700000100;
  return e;
}

TEST(credentialEntryJSONTest, KeyOrderAndOmissions) {
  auto full = goJSON(credentialEntryJSON(makeEntry("Mail <x>", "https://mail.example", "ann", "p&w")));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full,
            R"({"id":"0123456789abcdef0123456789abcdef","label":"Mail \u003cx\u003e","origin":"https://mail.example",)"
            R"("username":"ann","password":"p\u0026w","createdAt":1700000000,"updatedAt":1700000100})");

  // With origin and username empty both keys must vanish, not appear as empty strings, and the
  // other keys keep their order.
  auto bare = goJSON(credentialEntryJSON(makeEntry("Note", "", "", "pw")));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare,
            R"({"id":"0123456789abcdef0123456789abcdef","label":"Note","password":"pw","createdAt":1700000000,)"
            R"("updatedAt":1700000100})");

  // Each element lacks a different optional key, and neither may show the password that its entry
  // held.
  auto listing = credentialMetadataListJSON({metadataOf(makeEntry("A", "", "bob", "pw")),
                                             metadataOf(makeEntry("B", "app://org.example", "", "pw"))});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing,
            R"([{"id":"0123456789abcdef0123456789abcdef","label":"A","username":"bob"},)"
            R"({"id":"0123456789abcdef0123456789abcdef","label":"B","origin":"app://org.example"}])");
  EXPECT_EQ(credentialMetadataListJSON({}).value(), "[]");
}

TEST(decodeCredentialEntriesTest, ReadsFileAndRefusesWrongTypes) {
  // LABEL must land in Label whatever its case, and the unknown key "extra" is ignored. The null
  // element is not dropped: it becomes an entry with default fields, hence two entries and an
  // empty ID in the second.
  auto document = parseJSONDocument(
      R"([{"id":"a","LABEL":"L","origin":"https://x.example","password":"p","createdAt":5,"updatedAt":6,"extra":1},null])");
  ASSERT_TRUE(document.has_value());
  auto entries = decodeCredentialEntries(document->root());
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Label, "L");
  EXPECT_EQ((*entries)[0].Username, "");
  EXPECT_EQ((*entries)[0].UpdatedAt, 6);
  EXPECT_EQ((*entries)[1].ID, "");

  // The parsed document is a temporary that lives until the end of this statement, so its root
  // stays valid while it is decoded.
  EXPECT_TRUE(decodeCredentialEntries(parseJSONDocument("null").value().root()).value().empty());

  struct testCase {
    const char* text;
    const char* want;
  };
  const testCase bad[] = {
      {R"({"id":"a"})", "json: cannot unmarshal object into Go value of type []main.credentialEntry"},
      {R"([{"createdAt":"x"}])",
       "json: cannot unmarshal string into Go struct field credentialEntry.createdAt of type int64"},
      {R"([{"password":5}])", "json: cannot unmarshal number into Go struct field credentialEntry.password of type string"},
      // Numbers read as written.
      {R"([{"createdAt":1e2}])",
       "json: cannot unmarshal number 1e2 into Go struct field credentialEntry.createdAt of type int64"},
      {R"([{"id":"a"},{"updatedAt":1.50}])",
       "json: cannot unmarshal number 1.50 into Go struct field credentialEntry.updatedAt of type int64"},
  };
  for (const auto& c : bad) {
    // Every text is valid JSON, so parsing must succeed and the failure can come only from
    // decoding.
    auto parsed = parseJSONDocument(c.text);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = decodeCredentialEntries(parsed->root());
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().message(), c.want);
  }
}

// Keys are taken in document order and the last one matching a field wins, as json.Unmarshal
// does, whatever their case.
TEST(decodeCredentialEntriesTest, RepeatedKeysFollowDocumentOrder) {
  struct testCase {
    const char* text;
    const char* id;
    const char* password;
  };
  // An exact-case key gets no preference: "PASSWORD":"c" followed by "password":"a" gives "a", and
  // the reverse order gives the upper-case value. In the last case a shorter value replaces a
  // longer one and nothing of the longer may remain.
  const testCase cases[] = {
      {R"([{"password":"a","Password":"b","PASSWORD":"c"}])", "", "c"},
      {R"([{"PASSWORD":"c","password":"a"}])", "", "a"},
      {R"([{"ID":"y","id":"x","Id":"z","password":"p"}])", "z", "p"},
      {R"([{"password":"a long first password value","Password":"short"}])", "", "short"},
  };
  for (const auto& c : cases) {
    auto document = parseJSONDocument(c.text);
    ASSERT_TRUE(document.has_value());
    auto entries = decodeCredentialEntries(document->root());
    ASSERT_TRUE(entries.has_value()) << c.text;
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].ID, c.id) << c.text;
    EXPECT_EQ((*entries)[0].Password, c.password) << c.text;
  }
}

TEST(credentialMatchesSearchTest, Fields) {
  const credentialEntry entry = makeEntry("Work Mail", "https://mail.example", "Ann.Lee", "S3cretÄpfel");
  struct testCase {
    const char* query;
    bool want;
  };
  // A query of blanks trims to the empty query and matches. "ann lee" fails because the user name
  // has a dot where the query has a space, and "äPFEL" needs lower-casing beyond ASCII.
  const testCase cases[] = {
      {"", true},        {"   ", true},        {"work", true},   {"MAIL.EXA", true},    {"ann.l", true},
      {"s3cret", true},  {"äPFEL", true},      {" mail ", true}, {"nothing", false},    {"ann lee", false},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialMatchesSearch(entry, c.query), c.want) << c.query;
}

TEST(credentialEntryTest, AssignmentWipesTheOldPassword) {
  credentialEntry a = makeEntry("A", "", "", "first-password");
  credentialEntry b = makeEntry("B", "", "", "second");
  // The copy must leave b intact, since b is moved from next.
  a = b;
  EXPECT_EQ(a.Password, "second");
  credentialEntry c;
  c = std::move(b);
  EXPECT_EQ(c.Password, "second");
  EXPECT_TRUE(b.Password.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined here
}

}  // namespace
}  // namespace qiro
