/*
 * Tests the index file from source text to loaded tables, and the refusal of bad input on both
 * sides. Sources go through indexBuilder to become bytes, writeIndexFile puts them in a temporary
 * directory, and dictionaryIndex::open maps and validates them. The damage tests start from one
 * good file and change a single thing in each case, then look for the message of the check that
 * should stop it. The patch helper renews the checksum by default, because otherwise a change
 * after the header would be stopped there.
 */
#include "siblings/engine/dictionary_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "siblings/engine/index_builder.h"

namespace qiro::engine {
namespace {

// Gives each test its own directory, removed with its contents afterwards.
class indexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qiro-engine-index-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Uses EXPECT because the ASSERT macros work only in functions returning void. After a failed
  // build it returns an empty string, which open then refuses as truncated.
  std::string build(std::string_view source) {
    indexBuilder builder;
    auto added = builder.addSource(source, "src");
    EXPECT_TRUE(added) << added.error().message();
    auto bytes = builder.build();
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes.value_or("");
  }
  std::string write(std::string_view bytes, const std::string& name = "dict.qksidx") {
    const std::string path = dir_ + "/" + name;
    auto ok = writeIndexFile(path, bytes);
    EXPECT_TRUE(ok) << ok.error().message();
    return path;
  }

  std::string dir_;
};

// Also covers a comment, a blank line, a CRLF ending and two spellings that fold to one key. The
// pairs are listed with the less frequent one first, so the builder has to reorder them.
constexpr std::string_view sample =
    "# comment\n"
    "the\t1000\n"
    "them\t300\n"
    "then\t400\n"
    "Paris\t50\n"
    "paris\t5\n"
    "über\t70\r\n"
    "don't\t90\n"
    "\n"
    "the then\t20\n"
    "the them\t30\n"
    "the\t10\n";  // a repeated word keeps its higher frequency

TEST_F(indexFileTest, roundTripKeepsWordsTrieAndPairs) {
  auto index = dictionaryIndex::open(write(build(sample)));
  ASSERT_TRUE(index) << index.error().message();
  const dictionaryIndex& ix = **index;
  // Eight single-word lines give seven words, because "the" appears twice.
  ASSERT_EQ(ix.wordCount(), 7u);
  // Sorted by folded key, the more frequent spelling of a key first.
  std::vector<std::string> keys, spellings;
  for (uint32_t i = 0; i < ix.wordCount(); ++i) {
    keys.emplace_back(ix.key(i));
    spellings.emplace_back(ix.spelling(i));
  }
  // Keys are in byte order, so "über" comes last: its first UTF-8 byte is above every ASCII
  // letter.
  EXPECT_EQ(keys, (std::vector<std::string>{"don't", "paris", "paris", "the", "them", "then", "über"}));
  EXPECT_EQ(spellings, (std::vector<std::string>{"don't", "Paris", "paris", "the", "them", "then", "über"}));
  EXPECT_EQ(ix.word(3).frequency, 1000u);
  // ranks holds word positions, not frequencies, so each entry is looked up again; 1000 comes
  // before 400.
  EXPECT_EQ(ix.spelling(ix.ranks()[0]), "the");
  EXPECT_EQ(ix.spelling(ix.ranks()[1]), "then");

  // The pairs of "the", most frequent first.
  ASSERT_EQ(ix.bigrams().size(), 2u);
  EXPECT_EQ(ix.spelling(ix.bigrams()[0].secondWord), "them");
  EXPECT_EQ(ix.bigrams()[0].frequency, 30u);
  // Run-together forms: "dont" and the two pairs.
  std::vector<std::pair<std::string, std::string>> joined;
  for (const auto& j : ix.joined()) joined.emplace_back(ix.joinedKey(j), ix.joinedText(j));
  EXPECT_EQ(joined, (std::vector<std::pair<std::string, std::string>>{
                        {"dont", "don't"}, {"thethem", "the them"}, {"thethen", "the then"}}));

  // Walking t-h-e reaches the node whose range holds the, them, then with one exact word.
  const auto nodes = ix.nodes();
  uint32_t node = 0;
  for (char32_t c : std::u32string(U"the")) {
    // n stays bound to the parent while node moves to the matching child, so the rest of the inner
    // loop still scans the same siblings.
    const nodeRecord& n = nodes[node];
    bool found = false;
    for (uint32_t k = 0; k < n.childCount; ++k) {
      if (nodes[n.firstChild + k].codePoint == c) {
        node = n.firstChild + k;
        found = true;
      }
    }
    // Stops at the first missing letter; otherwise the walk would go on from the wrong node.
    ASSERT_TRUE(found);
  }
  // "don't" and the two "paris" keys take positions 0 to 2, so the range is [3, 6): the, them,
  // then. Only the first has the key "the" itself.
  EXPECT_EQ(nodes[node].wordBegin, 3u);
  EXPECT_EQ(nodes[node].wordEnd, 6u);
  EXPECT_EQ(nodes[node].exactCount, 1u);
}

// Compares whole messages, so the source name and the line number are tested along with the
// reason.
TEST(indexBuilderTest, refusesBadSources) {
  struct testCase {
    std::string source;
    std::string message;
  };
  // Several cases sit just past a limit: 4294967296 is one more than a uint32_t holds, and 49
  // letters is one above the maximum. In "a  b" the first blank separates the pair, which leaves "
  // b" as the second word.
  const std::vector<testCase> cases = {
      {"the\n", "src:1: expected \"word<TAB>frequency\""},
      {"a\tb\t1\n", "src:1: expected \"word<TAB>frequency\""},
      {"ok\t1\nthe\tmany\n", "src:2: invalid frequency \"many\""},
      {"the\t4294967296\n", "src:1: invalid frequency \"4294967296\""},
      {"the\t-1\n", "src:1: invalid frequency \"-1\""},
      {"\t5\n", "src:1: word must have 1 to 48 characters"},
      {"bad\xff\t5\n", "src:1: word is not valid UTF-8"},
      {std::string(49, 'a') + "\t5\n", "src:1: word must have 1 to 48 characters"},
      {"a  b\t5\n", "src:1: word \" b\" contains a blank or control character"},
  };
  for (const auto& c : cases) {
    indexBuilder builder;
    auto ok = builder.addSource(c.source, "src");
    ASSERT_FALSE(ok) << c.source;
    EXPECT_EQ(ok.error().message(), c.message) << c.source;
  }
  indexBuilder builder;
  // addSource accepts a pair whose second word is not listed; only build refuses it, and its
  // message still names the source line.
  ASSERT_TRUE(builder.addSource("the\t5\nthe cat\t2\n", "src"));
  auto bytes = builder.build();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "src:2: word \"cat\" of the pair is not in the word list");
}

TEST_F(indexFileTest, wordListAddsTailWithoutLoweringKnownWords) {
  indexBuilder builder;
  ASSERT_TRUE(builder.addSource("the\t1000\n", "src"));
  // The list gives each word frequency 7, but "the" keeps its 1000. The empty line adds no word,
  // leaving three.
  ASSERT_TRUE(builder.addWordList("the\nzebra\n\nÅngström\n", 7, "list"));
  auto index = dictionaryIndex::open(write(*builder.build()));
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ((*index)->wordCount(), 3u);
  EXPECT_EQ((*index)->key(0), "the");
  EXPECT_EQ((*index)->word(0).frequency, 1000u);
  // The capital outside ASCII is folded too, and the key sorts after "zebra" by its bytes.
  EXPECT_EQ((*index)->key(2), "ångström");
  EXPECT_EQ((*index)->word(2).frequency, 7u);
}

// Patches a 32-bit value and, unless told otherwise, makes the checksum match again so that
// the structural checks are reached.
std::string patched(std::string bytes, size_t at, uint32_t value, bool fixChecksum = true) {
  std::memcpy(bytes.data() + at, &value, 4);
  if (fixChecksum) {
    // Computed after the patch so that it covers the new value. Storing it does not alter the sum,
    // as the checksum field lies in the header, which is not hashed.
    const uint64_t sum = indexChecksum(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    std::memcpy(bytes.data() + headerField::checksum, &sum, 8);
  }
  return bytes;
}

// Reads section offsets from the built header, so the patches below need no fixed positions.
uint64_t field64(const std::string& bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

TEST_F(indexFileTest, refusesTruncatedOrCorruptedFiles) {
  const std::string good = build(sample);
  const size_t words = field64(good, headerField::wordsOffset);
  const size_t nodes = field64(good, headerField::nodesOffset);
  const size_t bigrams = field64(good, headerField::bigramsOffset);
  const size_t ranks = field64(good, headerField::ranksOffset);
  struct testCase {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string flipped = good;
  // The middle is past the header: 104 header bytes and seven 20-byte words already make 244, half
  // of which is 122. The checksum is left as it was, so it no longer matches.
  flipped[good.size() / 2] ^= 0x20;
  // Huge values test that the checks do not wrap, such as a key length of 0xFFFFFFFF or a child
  // count of 0xFFFFFFF0. The value 99 is simply above the seven words of the sample. Setting
  // firstChild of node 1 to 0 points back at the root, against the rule that children follow their
  // parent.
  const std::vector<testCase> cases = {
      {"empty", "", "truncated index (0 bytes)"},
      {"inside the header", good.substr(0, 50), "truncated index (50 bytes)"},
      {"header only", good.substr(0, indexHeaderSize), "truncated index: header says"},
      {"last byte missing", good.substr(0, good.size() - 1), "truncated index: header says"},
      {"magic", "X" + good.substr(1), "not a dictionary index"},
      {"version", patched(good, headerField::version, 2), "unsupported index version 2"},
      {"flipped byte", flipped, "index checksum mismatch"},
      {"word count beyond the file", patched(good, headerField::wordCount, 1u << 30), "section out of bounds"},
      {"node count beyond the file", patched(good, headerField::nodeCount, 1u << 30), "trie section out of bounds"},
      {"unaligned section", patched(good, headerField::nodesOffset, static_cast<uint32_t>(nodes + 2)),
       "trie section out of bounds"},
      {"word key outside the pool", patched(good, words + offsetof(wordRecord, keyOffset), 1u << 30),
       "word 0 out of bounds"},
      {"word length overflowing the pool",
       patched(good, words + offsetof(wordRecord, keyLength), 0xFFFFFFFFu), "word 0 out of bounds"},
      {"child before its parent", patched(good, nodes + sizeof(nodeRecord) + offsetof(nodeRecord, firstChild), 0),
       "trie node 1 out of bounds"},
      {"children past the end",
       patched(good, nodes + offsetof(nodeRecord, childCount), 0xFFFFFFF0u), "trie node 0 out of bounds"},
      {"word range past the table",
       patched(good, nodes + sizeof(nodeRecord) + offsetof(nodeRecord, wordEnd), 99), "invalid trie node 1"},
      {"rank outside the table", patched(good, ranks, 99), "invalid rank table"},
      {"pair word outside the table", patched(good, bigrams + offsetof(bigramRecord, secondWord), 99),
       "bigram out of bounds"},
  };
  for (const auto& c : cases) {
    auto index = dictionaryIndex::open(write(c.bytes, "bad.qksidx"));
    ASSERT_FALSE(index) << c.name;
    // Searches for a part of the message, because open's errors can also carry the file path and
    // byte counts.
    EXPECT_NE(index.error().message().find(c.message), std::string::npos)
        << c.name << ": " << index.error().message();
  }
  // The unchanged bytes must load, which shows that the refusals above come from the changes.
  EXPECT_TRUE(dictionaryIndex::open(write(good, "good.qksidx")));
  EXPECT_FALSE(dictionaryIndex::open(dir_ + "/missing.qksidx"));
}

}  // namespace
}  // namespace qiro::engine
