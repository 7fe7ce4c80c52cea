#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "helper/base/error.h"

// The .qksidx dictionary index: a little-endian file that is memory-mapped read-only and used
// in place. README.md in this directory gives the layout byte for byte.

namespace qiro::engine {

static_assert(std::endian::native == std::endian::little, "the index is read in place");

inline constexpr char indexMagic[8] = {'Q', 'K', 'S', 'I', 'N', 'D', 'E', 'X'};
inline constexpr uint32_t indexVersion = 1;
inline constexpr uint32_t indexHeaderSize = 104;

// Header field offsets.
namespace headerField {
inline constexpr size_t version = 8;
inline constexpr size_t headerSize = 12;
inline constexpr size_t wordCount = 16;
inline constexpr size_t nodeCount = 20;
inline constexpr size_t bigramCount = 24;
inline constexpr size_t joinedCount = 28;
inline constexpr size_t stringBytes = 32;
inline constexpr size_t maxFrequency = 36;
inline constexpr size_t wordsOffset = 40;
inline constexpr size_t ranksOffset = 48;
inline constexpr size_t nodesOffset = 56;
inline constexpr size_t bigramsOffset = 64;
inline constexpr size_t joinedOffset = 72;
inline constexpr size_t stringsOffset = 80;
inline constexpr size_t fileSize = 88;
inline constexpr size_t checksum = 96;
}  // namespace headerField

// A word: its folded (lower-case) key and its dictionary spelling, both in the string pool.
struct wordRecord {
  uint32_t keyOffset;
  uint32_t keyLength;
  uint32_t spellingOffset;
  uint32_t spellingLength;
  uint32_t frequency;
};

// A trie node over the code points of the folded keys. Its children are the childCount nodes from
// firstChild on, in ascending code point order; the words whose key starts with the node's path
// are [wordBegin, wordEnd) of the word table, the first exactCount of them have exactly that key.
struct nodeRecord {
  uint32_t codePoint;
  uint32_t firstChild;
  uint32_t childCount;
  uint32_t wordBegin;
  uint32_t wordEnd;
  uint32_t exactCount;
};

// A word pair: two word table positions and the pair's frequency.
struct bigramRecord {
  uint32_t firstWord;
  uint32_t secondWord;
  uint32_t frequency;
};

// A text typed without its blank or apostrophe: the folded run-together key and the text it
// stands for ("ofthe" for "of the", "dont" for "don't").
struct joinedRecord {
  uint32_t keyOffset;
  uint32_t keyLength;
  uint32_t textOffset;
  uint32_t textLength;
  uint32_t frequency;
};

static_assert(sizeof(wordRecord) == 20 && sizeof(nodeRecord) == 24 && sizeof(bigramRecord) == 12 &&
              sizeof(joinedRecord) == 20);

// FNV-1a 64 of the bytes after the header, as stored in the header's checksum field.
uint64_t indexChecksum(std::span<const std::byte> file);

// A loaded, fully validated index. Every offset and length was checked at load, so the
// accessors below never leave the mapping.
class dictionaryIndex {
 public:
  // Maps the file read-only and validates it; the error says what is wrong.
  static result<std::shared_ptr<const dictionaryIndex>> open(const std::string& path);

  dictionaryIndex(const dictionaryIndex&) = delete;
  dictionaryIndex& operator=(const dictionaryIndex&) = delete;
  ~dictionaryIndex();

  uint32_t wordCount() const { return static_cast<uint32_t>(words_.size()); }
  const wordRecord& word(uint32_t i) const { return words_[i]; }
  std::string_view key(uint32_t i) const { return text(words_[i].keyOffset, words_[i].keyLength); }
  std::string_view spelling(uint32_t i) const {
    return text(words_[i].spellingOffset, words_[i].spellingLength);
  }
  // Word positions, most frequent first.
  std::span<const uint32_t> ranks() const { return ranks_; }
  std::span<const nodeRecord> nodes() const { return nodes_; }
  std::span<const bigramRecord> bigrams() const { return bigrams_; }
  std::span<const joinedRecord> joined() const { return joined_; }
  std::string_view joinedKey(const joinedRecord& r) const { return text(r.keyOffset, r.keyLength); }
  std::string_view joinedText(const joinedRecord& r) const { return text(r.textOffset, r.textLength); }

 private:
  dictionaryIndex() = default;
  result<void> validate();
  std::string_view text(uint32_t offset, uint32_t length) const {
    return std::string_view(strings_ + offset, length);
  }

  void* map_ = nullptr;
  size_t size_ = 0;
  std::span<const wordRecord> words_;
  std::span<const uint32_t> ranks_;
  std::span<const nodeRecord> nodes_;
  std::span<const bigramRecord> bigrams_;
  std::span<const joinedRecord> joined_;
  const char* strings_ = nullptr;
  uint32_t stringBytes_ = 0;
};

}  // namespace qiro::engine
