#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "siblings/engine/dictionary_index.h"

// Decoding of a swipe gesture against one dictionary index. README.md in this directory gives
// the gesture payloads and the scoring.

namespace qiro::swipe {

// A gesture: the keys the finger passed over, in order (lower-cased code points), and how long
// it stayed on each, in milliseconds.
struct gesture {
  std::vector<char32_t> keys;
  std::vector<uint32_t> dwell;
};

// Parses the two payloads: keys (letters, no blanks or control characters) and timing (one
// comma-separated dwell time per key). Runs of one key are merged, their times added.
result<gesture> parseGesture(std::string_view keys, std::string_view timing);

struct swipeCandidate {
  std::string word;
  int64_t score;
};

class swipeDecoder {
 public:
  explicit swipeDecoder(std::shared_ptr<const engine::dictionaryIndex> index) : index_(std::move(index)) {}

  // Words that start on the first key, end on the last one and whose letters are passed over in
  // order, best first; previousWord (may be empty) favours words that often follow it.
  std::vector<swipeCandidate> decode(const gesture& g, std::string_view previousWord, size_t limit) const;

 private:
  // The trie node whose path is key, if any.
  const engine::nodeRecord* findNode(std::u32string_view key) const;

  std::shared_ptr<const engine::dictionaryIndex> index_;
};

// What a key the path passes over is worth when a word explains it: corners, where the finger
// changes direction, and keys it lingered on weigh most.
std::vector<int32_t> keyWeights(const gesture& g);

}  // namespace qiro::swipe
