#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helper/base/error.h"

namespace qiro::engine {

// Collects words and word pairs from source texts and lays them out as a .qksidx index.
//
// Source text: UTF-8 lines; blank lines and lines starting with '#' are skipped. A line is
// "word<TAB>frequency" or, for a word pair, "first second<TAB>frequency" (exactly one blank).
// Frequencies are decimal counts (per billion running words in the sample data), 0..4294967295.
// A word given twice keeps its higher frequency. Pair words must be listed as words somewhere
// in the inputs (the same spelling, or failing that the same word ignoring case).
class indexBuilder {
 public:
  // name is used in error messages ("name:line: ...").
  result<void> addSource(std::string_view text, std::string_view name);
  // A plain list, one word a line, every word with the given frequency unless it is already
  // known with a higher one (a long tail of rare words).
  result<void> addWordList(std::string_view text, uint32_t frequency, std::string_view name);

  // The index file's bytes.
  result<std::string> build() const;

  size_t wordCount() const { return frequencies_.size(); }

 private:
  struct pendingPair {
    std::string first;
    std::string second;
    uint32_t frequency;
    std::string where;
  };
  result<void> addWord(std::string_view word, uint32_t frequency, std::string_view where);

  std::unordered_map<std::string, uint32_t> frequencies_;
  std::vector<pendingPair> pairs_;
};

result<std::string> readWholeFile(const std::string& path);
// Writes through a temporary file in the same directory and a rename.
result<void> writeIndexFile(const std::string& path, std::string_view bytes);

}  // namespace qiro::engine
