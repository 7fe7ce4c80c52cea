#include "helper/aids/emoji_search.h"

#include <zlib.h>

#include <unicode/ucasemap.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/base/utf8.h"
#include "tests/support/service_harness.h"

namespace qiro {
namespace {

using ::testing::ElementsAre;
using testing::tempDirectory;

// A gzip member holding text.
std::string gzip(std::string_view text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip member holding text whose header carries the "QK" subfield with the member's length;
// lengthChange is added to the length written there.
std::string lengthMember(std::string_view text, int lengthChange = 0) {
  std::string deflated = gzip(text);
  // A zlib gzip member has a 10-byte header without extra field; put one in.
  std::string member = deflated.substr(0, 10);
  member[3] = 0x04;  // FEXTRA
  member += std::string("\x08\x00QK\x04\x00", 6);
  const uint32_t length = static_cast<uint32_t>(static_cast<int>(deflated.size() + 10) + lengthChange);
  for (int i = 0; i < 4; ++i) member += static_cast<char>((length >> (8 * i)) & 0xFF);
  member += deflated.substr(10);
  return member;
}

result<std::vector<std::string>> searchJSON(std::string_view json, std::string_view query, std::string_view languages) {
  return searchEmojiIndexData(gzip(json), query, languages);
}

std::string errorOf(const result<std::vector<std::string>>& r) { return r ? "no error" : r.error().message(); }

// ICU's full lower-casing with the root locale, U+0307 removed.
std::string icuFold(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out(text.size() * 3 + 16, '\0');
  const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<size_t>(n));
  std::string result;
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 2, "\xCC\x87") == 0) {
      i += 2;
    } else {
      result += out[i++];
    }
  }
  return result;
}

TEST(EmojiSearchFold, LowerCasesFullyWithTheTurkishRuleAndNoDotAbove) {
  struct foldCase {
    std::string text, language, folded;
  };
  const std::vector<foldCase> cases = {
      {"Thumbs UP", "EN", "thumbs up"},
      {"İstanbul", "EN", "istanbul"},  // full lower-casing gives "i̇", whose dot is removed
      {"ISTANBUL İzmir", "TR", "ıstanbul izmir"},
      {"ISTANBUL", "AZ_AZ", "istanbul"},  // the dotless rule is for TR only
      {"ΟΔΟΣ ΣΑ Σ", "EL", "οδος σα σ"},    // final sigma at a word's end, not alone
      {"STRASSE Straße", "DE", "strasse straße"},
      {"e\xCC\x87x", "LT", "ex"},  // every U+0307 goes, not only those from 'İ'
      {"a\xFF" "b", "EN", "a\xEF\xBF\xBD" "b"},
      // Longer texts, read sixteen bytes at a time where they are ASCII.
      {"THE QUICK BROWN FOX @[`{ JUMPS OVER", "EN", "the quick brown fox @[`{ jumps over"},
      {"KIRMIZI KALP VE MAVI GÖZ, ISTANBUL İZMIR", "TR", "kırmızı kalp ve mavı göz, ıstanbul izmır"},
      {"KIRMIZI KALP VE MAVI GÖZ", "DE", "kirmizi kalp ve mavi göz"},
      {"ÄPFEL UND BIRNEN SIND ÜBERALL \xFF ZU HABEN", "DE", "äpfel und birnen sind überall \xEF\xBF\xBD zu haben"},
  };
  for (const foldCase& c : cases) EXPECT_EQ(foldEmojiSearch(c.text, c.language), c.folded) << c.text;
}

TEST(EmojiSearchFold, MatchesICUFullLowerCasingForEveryCodePoint) {
  // Each code point between cased letters and alone, so context-dependent mappings show too.
  for (char32_t r = 0x80; r <= maxRune; ++r) {
    if (r >= 0xD800 && r < 0xE000) continue;
    std::string text = "A";
    appendRune(text, r);
    text += "B ";
    appendRune(text, r);
    ASSERT_EQ(foldEmojiSearch(text, "EN"), icuFold(text)) << std::hex << static_cast<uint32_t>(r);
  }
  // The same after sixteen bytes of ASCII, with every byte below 0x80 as well.
  for (char32_t r = 1; r < 0x800; ++r) {
    std::string text = "Quick Brown Fox ";
    appendRune(text, r);
    text += "JUMPS over THE lazy DOG";
    appendRune(text, r);
    ASSERT_EQ(foldEmojiSearch(text, "EN"), icuFold(text)) << std::hex << static_cast<uint32_t>(r);
  }
  for (const std::string text : {"ΑΣ.Σ", "ΑΣ'", "Σ'Α", "ΑΣ\xCC\x81", "ΑΣ\xCC\x81Α", "'Σ", "ΑΣ1", "A\xCD\x85Σ"}) {
    EXPECT_EQ(foldEmojiSearch(text, "EL"), icuFold(text)) << text;
  }
}

TEST(EmojiSearchTokens, SplitOnEverythingButLettersAndNumbers) {
  EXPECT_THAT(emojiSearchTokens("Thumbs-up: 👍 42x ½", "EN"), ElementsAre("thumbs", "up", "42x", "½"));
  EXPECT_THAT(emojiSearchTokens("cafe\xCC\x81 naïve", "FR"), ElementsAre("cafe", "naïve"));
  EXPECT_THAT(emojiSearchTokens("Gesicht_mit\u00A0Tränen", "DE"), ElementsAre("gesicht", "mit", "tränen"));
  EXPECT_THAT(emojiSearchTokens("?! …", "EN"), ElementsAre());
}

TEST(EmojiEntryScore, ScoresEnglishNamesAboveEqualLocalisedMatches) {
  const emojiSearchEntry entry{"👍", "thumbs up hand", {{"EN", "like"}, {"DE", "Daumen hoch"}, {"TR", "başparmak ılık"}}};
  struct scoreCase {
    std::string query;
    std::vector<std::string> languages;
    int score;
  };
  const std::vector<scoreCase> cases = {
      {"thu", {"EN"}, 5},           // beginning of an English keyword: 2 x 2 + 1
      {"Thumbs", {"EN"}, 9},        // an English keyword: 2 x 4 + 1
      {"like", {"EN"}, 8},          // the same in the localised keywords of EN
      {"thumbs", {"EN_GB"}, 9},     // EN_GB reads the English names too
      {"thumbs", {"DE"}, 0},        // other languages do not
      {"thumbs hand", {"EN"}, 17},  // 2 x (4 + 4) + 1
      {"thumbs ha", {"EN"}, 13},
      {"thumbs daumen", {"EN", "DE"}, 0},  // two words must match in one field
      {"thumbs like", {"EN"}, 0},
      {"daumen h", {"EN", "DE"}, 12},
      {"up", {"DE", "EN"}, 9},  // the best language wins
      {"ILIK", {"TR"}, 8},      // capital I matches dotless ı in Turkish
      {"ILIK", {"EN"}, 0},
      {"?!", {"EN", "DE"}, 0},  // no tokens, no match
      {"", {"EN"}, 0},
      {"hoch", {"FR"}, 0},  // no keywords for the language
  };
  for (const scoreCase& c : cases) {
    const emojiScore s = emojiEntryScore(entry, c.query, c.languages);
    EXPECT_EQ(s.score, c.score) << c.query;
    EXPECT_EQ(s.matched, c.score > 0) << c.query;
  }
}

constexpr std::string_view fixture = R"([
  {"c":"🐈","n":"cat animal","l":{"DE":"Katze Tier","TR":"kedi ılık"}},
  {"c":"","n":"cat"},
  {"c":"🐱","n":"cats face","l":{}},
  {"c":"🍕","n":"pizza cheese","l":{"DE":"Pizza"}},
  {"c":"😺","n":"grinning cat","l":{"DE":"grinsende Katze"}},
  null,
  {"c":"\ud83e\uded0","n":"blueberries","l":{"DE":"Heidelbeeren"},"x":[1,{"y":true}]}
])";

TEST(SearchEmojiIndex, BlankQueryListsEveryEntryInIndexOrder) {
  const std::vector<std::string> all = {"🐈", "🐱", "🍕", "😺", "🫐"};
  for (const std::string query : {"", "   ", "\t\n"}) {
    auto r = searchJSON(fixture, query, "EN");
    ASSERT_TRUE(r) << errorOf(r);
    EXPECT_EQ(*r, all);
  }
}

TEST(SearchEmojiIndex, RanksByScoreThenIndexOrder) {
  struct searchCase {
    std::string query, languages;
    std::vector<std::string> codes;
  };
  const std::vector<searchCase> cases = {
      // 🐈 and 😺 have "cat" (9), 🐱 only "cats" (5); the empty entry is never listed.
      {"cat", "EN", {"🐈", "😺", "🐱"}},
      {" CAT ", "de,en", {"🐈", "😺", "🐱"}},
      {"katze", "DE", {"🐈", "😺"}},
      {"katze", "EN", {}},
      {"grinning katze", "EN,DE", {}},
      {"grinsende katze", "EN,DE", {"😺"}},
      {"ILIK", "TR", {"🐈"}},
      {"pizza", "DE,EN", {"🍕"}},
      {"blue", "XX,,EN", {"🫐"}},  // unknown languages dropped
      {"blue", "XX", {"🫐"}},      // nothing left: EN
      {"...", "EN", {}},
      {"nothing", "EN,DE,TR", {}},
  };
  for (const searchCase& c : cases) {
    auto r = searchJSON(fixture, c.query, c.languages);
    ASSERT_TRUE(r) << c.query << ": " << errorOf(r);
    EXPECT_EQ(*r, c.codes) << c.query << " in " << c.languages;
  }
}

TEST(SearchEmojiIndex, RefusesQueriesOver128CodePoints) {
  const std::string index = R"([{"c":"x","n":"aaaa"}])";
  std::string letters(128, 'a');
  EXPECT_TRUE(searchJSON(index, letters, "EN"));
  EXPECT_TRUE(searchJSON(index, "  " + letters + " \n", "EN"));
  EXPECT_EQ(errorOf(searchJSON(index, letters + "a", "EN")), "emoji search query is too long");
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "é";
  EXPECT_TRUE(searchJSON(index, accented, "EN"));
  EXPECT_EQ(errorOf(searchJSON(index, accented + "é", "EN")), "emoji search query is too long");
  // The length is checked before the index is read.
  EXPECT_EQ(errorOf(searchEmojiIndexData("", letters + "a", "EN")), "emoji search query is too long");
}

TEST(SearchEmojiIndex, ReturnsDecompressionAndJSONErrors) {
  const std::string good = gzip(fixture);
  struct errorCase {
    std::string name, compressed, message;
  };
  const std::vector<errorCase> cases = {
      {"empty file", "", "EOF"},
      {"not gzip", "[{\"c\":\"x\"}]", "gzip: invalid header"},
      {"truncated gzip", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"bad checksum", good.substr(0, good.size() - 8) + std::string(8, '\x01'), "gzip: invalid checksum"},
      {"empty JSON", gzip(" \n"), "EOF"},
      {"object", gzip(R"({"c":"x"})"), "emoji search index is not an array"},
      {"string", gzip(R"("x")"), "emoji search index is not an array"},
      {"bad first byte", gzip("x"), "invalid character 'x' looking for beginning of value"},
      {"truncated JSON", gzip(R"([{"c":"x","n":"ca)"), "unexpected EOF"},
      {"no closing bracket", gzip(R"([{"c":"x"})"), "unexpected EOF"},
      {"array element", gzip(R"([{"c":"x"},[1]])"),
       "json: cannot unmarshal array into Go value of type emojiSearchEntry"},
      {"string element", gzip(R"(["🐈"])"), "json: cannot unmarshal string into Go value of type emojiSearchEntry"},
      {"number code", gzip(R"([{"c":5}])"),
       "json: cannot unmarshal number into Go struct field emojiSearchEntry.c of type string"},
      {"array languages", gzip(R"([{"c":"x","l":["DE"]}])"),
       "json: cannot unmarshal array into Go struct field emojiSearchEntry.l of type map[string]string"},
      {"bool keywords", gzip(R"([{"c":"x","l":{"DE":true}}])"),
       "json: cannot unmarshal bool into Go struct field emojiSearchEntry.l of type string"},
      // A syntax error later in the element wins over a wrong type.
      {"syntax after type", gzip(R"([{"c":5,"n":x}])"), "invalid character 'x' looking for beginning of value"},
      {"trailing comma", gzip(R"([{"c":"x"},])"), "invalid character ']' looking for beginning of value"},
      {"missing comma", gzip(R"([{"c":"x"} {"c":"y"}])"), "expected comma after array element"},
      {"bad escape", gzip(R"([{"c":"\x"}])"), "invalid character 'x' in string escape code"},
      {"control character", gzip("[{\"c\":\"a\nb\"}]"), "invalid character '\\n' in string literal"},
      {"bad literal", gzip(R"([{"c":nul}])"), "invalid character '}' in literal null (expecting 'l')"},
  };
  for (const errorCase& c : cases) {
    EXPECT_EQ(errorOf(searchEmojiIndexData(c.compressed, "cat", "EN")), c.message) << c.name;
  }
  // An error in the index is returned for a blank query too.
  EXPECT_EQ(errorOf(searchEmojiIndexData(gzip(R"([{"c":5}])"), "", "EN")),
            "json: cannot unmarshal number into Go struct field emojiSearchEntry.c of type string");
}

TEST(SearchEmojiIndex, DecodesEntriesAsGoDoes) {
  // Keys match case-insensitively, null leaves a field empty, escapes and invalid UTF-8 are
  // decoded and repaired, unknown keys are skipped whatever they hold.
  const std::string index = R"([
    {"C":"a","N":"alpha","l":null},
    {"c":"\u00e9\ud83d","n":"beta","extra":{"deep":[[[]],{}]}},
    {"c":"x\u0000y","n":null},
    {"c":")" "\xff" R"(","n":"gamma"},
    {"c":"l","n":"","l":{"DE":"delta"},"l":{"FR":"epsilon"}}
  ])";
  auto all = searchJSON(index, "", "EN");
  ASSERT_TRUE(all) << errorOf(all);
  EXPECT_THAT(*all, ElementsAre("a", "é\xEF\xBF\xBD", std::string("x\0y", 3), "\xEF\xBF\xBD", "l"));
  EXPECT_THAT(*searchJSON(index, "alpha", "EN"), ElementsAre("a"));
  EXPECT_THAT(*searchJSON(index, "delta", "DE"), ElementsAre("l"));  // a repeated map key adds to the map
  EXPECT_THAT(*searchJSON(index, "epsilon", "FR"), ElementsAre("l"));
}

TEST(SearchEmojiIndex, MatchesKeysExactlyHoweverTheyAreWritten) {
  // Field names and language codes written plainly, with escapes, in other cases, at the
  // length limits of a packed key and beyond it; whichever reader takes the file.
  const std::string index = R"([
    {"\u0063":"a","l":{"D\u0045":"alpha"}},
    {"c":"b","l":{"de":"alpha","DEX":"alpha","DE_CH_XX":"alpha","":"alpha"}},
    {"c":"c","l":{"DE_CH":"alpha"}},
    {"c":"d","l":{"HI_LATN":"alpha"}},
    {"c":"e","L":{"TR":"alpha"}},
    {"c":"f","\u006c":{"FR":"alpha"},"languages":{"DE":"alpha"},"lx":{"DE":"alpha"}},
    {"c":"g","l":{"PL":null,"PL":"alpha"}},
    {"c":"h","l":{"PL":"alpha","PL":null}}
  ])";
  struct keyCase {
    std::string languages;
    std::vector<std::string> expected;
  };
  const std::vector<keyCase> cases = {
      {"DE", {"a"}}, {"DE_CH", {"c"}}, {"HI_LATN", {"d"}}, {"TR", {"e"}}, {"FR", {"f"}}, {"PL", {"g"}},
      {"DE_CH,DE,TR,FR", {"a", "c", "e", "f"}},
  };
  for (const std::string& compressed : {gzip(index), lengthMember(index)}) {
    for (const keyCase& c : cases) {
      auto r = searchEmojiIndexData(compressed, "alpha", c.languages);
      ASSERT_TRUE(r) << c.languages << ": " << errorOf(r);
      EXPECT_EQ(*r, c.expected) << c.languages;
    }
  }
  EXPECT_THAT(*searchEmojiIndexData(lengthMember(index), "", "EN", emojiIndexReader::members),
              ElementsAre("a", "b", "c", "d", "e", "f", "g", "h"));
}

TEST(SearchEmojiIndex, StreamsAcrossBufferAndMemberBoundaries) {
  // Enough entries to cross the reader's buffers many times, with escapes and multi-byte text,
  // split over several gzip members.
  std::vector<std::string> parts;
  std::string json = "[";
  for (int i = 0; i < 6000; ++i) {
    if (i > 0) json += ",";
    json += R"({"c":"\ud83d\ude00)" + std::to_string(i) + R"(","n":"smile caf\u00e9 naïve w)" + std::to_string(i) +
            R"(","l":{"DE":"Lächeln ü)" + std::to_string(i) + R"("}})";
    if (i % 2500 == 0) {
      parts.push_back(json);
      json.clear();
    }
  }
  json += "]";
  parts.push_back(json);
  std::string compressed;
  for (const std::string& part : parts) compressed += gzip(part);

  auto all = searchEmojiIndexData(compressed, "", "EN");
  ASSERT_TRUE(all) << errorOf(all);
  ASSERT_EQ(all->size(), 6000u);
  EXPECT_EQ((*all)[5999], "😀5999");
  auto one = searchEmojiIndexData(compressed, "CAFÉ w4321", "EN");
  ASSERT_TRUE(one) << errorOf(one);
  EXPECT_THAT(*one, ElementsAre("😀4321"));
  // "ü5" itself first, then the entries it begins (ü50..ü59, ü500..ü599, ü5000..ü5999) in order.
  auto german = searchEmojiIndexData(compressed, "lächeln ü5", "DE");
  ASSERT_TRUE(german) << errorOf(german);
  ASSERT_EQ(german->size(), 1111u);
  EXPECT_EQ((*german)[0], "😀5");
  EXPECT_EQ((*german)[1], "😀50");
  EXPECT_EQ((*german)[1110], "😀5999");
}

TEST(SearchEmojiIndex, ReadsTheFileAndReportsFileErrors) {
  tempDirectory dir("qiro-emoji");
  const std::string path = dir.path() + "/index.json.gz";
  testing::writeTextFile(path, gzip(fixture));
  auto r = searchEmojiIndex(path, "cat", "EN");
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_THAT(*r, ElementsAre("🐈", "😺", "🐱"));
  EXPECT_EQ(errorOf(searchEmojiIndex(dir.path() + "/missing.json.gz", "cat", "EN")),
            "open " + dir.path() + "/missing.json.gz: no such file or directory");
  EXPECT_EQ(errorOf(searchEmojiIndex(dir.path(), "cat", "EN")), "read " + dir.path() + ": is a directory");
}

TEST(SearchEmojiIndex, FindsRealEmojiInTheGeneratedIndex) {
  const std::string index = QIRO_EMOJI_SEARCH_INDEX;
  auto all = searchEmojiIndex(index, "", "EN");
  ASSERT_TRUE(all) << errorOf(all);
  ASSERT_GT(all->size(), 3000u);
  EXPECT_EQ(all->front(), "😀");

  struct realCase {
    std::string query, languages;
    std::vector<std::string> expected;  // each among the first results
  };
  const std::vector<realCase> cases = {
      {"cat", "EN", {"🐈", "🐱"}},
      {"Katze", "DE", {"🐈", "🐱"}},
      {"kedi", "TR", {"🐈"}},
      {"ΓΆΤΑ", "EL", {"🐈"}},
      {"кошка", "RU", {"🐈"}},
      {"thumbs up", "DE,EN", {"👍"}},
      {"pizza", "FR,IT", {"🍕"}},
  };
  for (const realCase& c : cases) {
    auto r = searchEmojiIndex(index, c.query, c.languages);
    ASSERT_TRUE(r) << c.query << ": " << errorOf(r);
    const std::vector<std::string> top(r->begin(), r->begin() + std::min<size_t>(r->size(), 12));
    for (const std::string& code : c.expected) {
      EXPECT_THAT(top, ::testing::Contains(code)) << c.query << " in " << c.languages;
    }
  }
}

// Members of the fixture split between its elements, as the generator writes them.
std::vector<std::string> fixtureMembers() {
  const std::string text(fixture);
  const size_t second = text.find(",\n  {\"c\":\"\"");
  const size_t third = text.find(",\n  {\"c\":\"😺\"");
  return {text.substr(0, second), text.substr(second, third - second), text.substr(third)};
}

TEST(SearchEmojiIndex, MemberReaderGivesWhatStreamingGivesOnTheGeneratedIndex) {
  const std::string index = QIRO_EMOJI_SEARCH_INDEX;
  const std::string ten = "EN,DE,FR,ES,IT,PT_BR,RU,PL,NL,TR";
  struct readerCase {
    std::string query, languages;
  };
  const std::vector<readerCase> cases = {
      {"", "EN"},           {"cat", ten},    {"red heart", ten}, {"face", "EN"},         {"thumbs up", "DE,EN"},
      {"KIZ", "TR"},        {"kız", "TR,EN"}, {"ΓΆΤΑ", "EL"},    {"?!", "EN,DE"},        {"herz", "de,xx,fr"},
      {"flag", "EN_GB,EN"}, {"a", ten},
  };
  for (const readerCase& c : cases) {
    auto members = searchEmojiIndex(index, c.query, c.languages, emojiIndexReader::members);
    auto streamed = searchEmojiIndex(index, c.query, c.languages, emojiIndexReader::streaming);
    ASSERT_TRUE(members) << c.query << ": " << errorOf(members);
    ASSERT_TRUE(streamed) << c.query << ": " << errorOf(streamed);
    EXPECT_EQ(*members, *streamed) << c.query << " in " << c.languages;
  }
  // Not a vacuous comparison: the queries find many emoji, and every emoji when blank.
  EXPECT_GT(searchEmojiIndex(index, "", "EN", emojiIndexReader::members)->size(), 3000u);
  EXPECT_GT(searchEmojiIndex(index, "a", ten, emojiIndexReader::members)->size(), 500u);
}

TEST(SearchEmojiIndex, FilesWithoutTheCheckedMemberLayoutGiveWhatStreamingGives) {
  const std::vector<std::string> parts = fixtureMembers();
  std::string laidOut, plain;
  for (const std::string& part : parts) {
    laidOut += lengthMember(part);
    plain += gzip(part);
  }
  // The second member's deflate data with one byte flipped (its CRC then fails if inflate does not).
  std::string corrupt;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string member = lengthMember(parts[i]);
    if (i == 1) member[member.size() / 2] = static_cast<char>(member[member.size() / 2] ^ 0x55);
    corrupt += member;
  }
  const std::string lastMember = lengthMember(parts[2]);
  const std::string headOfLast = lengthMember(parts[0]) + lengthMember(parts[1]);
  struct layoutCase {
    std::string name, compressed;
    bool membersRead;   // whether the member reader takes it
    bool fails;         // whether the search fails (with the streaming reader's error)
  };
  const std::vector<layoutCase> cases = {
      {"members", laidOut, true, false},
      {"one member", lengthMember(fixture), true, false},
      {"plain concatenated members", plain, false, false},
      {"one plain member", gzip(fixture), false, false},
      {"mixed", lengthMember(parts[0]) + gzip(parts[1]) + lengthMember(parts[2]), false, false},
      {"corrupt member", corrupt, false, true},
      {"truncated last member", headOfLast + lastMember.substr(0, lastMember.size() / 2), false, true},
      {"last member cut at a header", headOfLast + lastMember.substr(0, 20), false, true},
      // A length one byte short or long breaks the chain of headers: read as any gzip file.
      {"length too short", lengthMember(parts[0], -1) + lengthMember(parts[1]) + lastMember, false, false},
      {"length too long", lengthMember(parts[0], 1) + lengthMember(parts[1]) + lastMember, false, false},
      // A length that covers a junk byte after the member keeps the chain but not the member.
      {"length covering junk", lengthMember(parts[0], 1) + "x" + lengthMember(parts[1]) + lastMember, false, true},
      {"element split between members",
       lengthMember(std::string(fixture).substr(0, 40)) + lengthMember(std::string(fixture).substr(40)), false,
       false},
      {"empty first member", lengthMember("") + lengthMember(std::string(fixture)), false, false},
      {"array closed early", lengthMember(parts[0] + "]") + lengthMember(parts[1]), false, false},
      {"text after the array", lengthMember(std::string(fixture) + " x"), false, false},
      {"bad element", lengthMember(parts[0]) + lengthMember(",{\"c\":5}") + lastMember, false, true},
  };
  for (const layoutCase& c : cases) {
    for (const std::string query : {"", "cat", "katze tier"}) {
      auto automatic = searchEmojiIndexData(c.compressed, query, "EN,DE");
      auto streamed = searchEmojiIndexData(c.compressed, query, "EN,DE", emojiIndexReader::streaming);
      auto members = searchEmojiIndexData(c.compressed, query, "EN,DE", emojiIndexReader::members);
      EXPECT_EQ(errorOf(automatic), errorOf(streamed)) << c.name << ", " << query;
      if (automatic && streamed) {
        EXPECT_EQ(*automatic, *streamed) << c.name << ", " << query;
      }
      EXPECT_EQ(members.has_value(), c.membersRead) << c.name << ", " << query << ": " << errorOf(members);
      if (members && streamed) {
        EXPECT_EQ(*members, *streamed) << c.name << ", " << query;
      }
      EXPECT_EQ(!automatic.has_value(), c.fails) << c.name << ", " << query << ": " << errorOf(automatic);
    }
    // The fixture's content either way, where the search succeeds (an array closed early ends
    // the index there, as for any reader of the text).
    if (!c.fails && c.name != "array closed early") {
      EXPECT_THAT(*searchEmojiIndexData(c.compressed, "cat", "EN"), ElementsAre("🐈", "😺", "🐱")) << c.name;
    }
  }
}

}  // namespace
}  // namespace qiro
