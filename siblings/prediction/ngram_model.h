#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "helper/base/error.h"

// The n-gram model of qiro-keyboard-prediction: word, word pair and word triple frequencies,
// read from the text format that README.md in this directory describes.

namespace qiro::prediction {

// The first line of a model file.
inline constexpr std::string_view modelHeader = "#qiro-prediction-model 1";

// Words at or above this frequency (per billion words) count as frequent: they are the
// completions that keep a partial word from being corrected and the only correction targets.
inline constexpr uint32_t frequentWord = 1000;

// Collects entries from source texts. Lines: "word<TAB>f", "first second<TAB>f" or
// "first second third<TAB>f"; blank lines and lines starting with '#' are skipped. Every word of
// a pair or triple must be a word of the inputs (same spelling, or the same word ignoring case).
class ngramCounts {
 public:
  // name is used in error messages ("name:line: ...").
  result<void> addSource(std::string_view text, std::string_view name);
  // One word a line, each at frequency unless it already has a higher one.
  result<void> addWordList(std::string_view text, uint32_t frequency, std::string_view name);
  // The model file's text: the header, then words, pairs and triples, each group sorted.
  result<std::string> modelText() const;

  struct gram {
    std::vector<std::string> words;
    uint32_t frequency;
    std::string where;
  };
  const std::unordered_map<std::string, uint32_t>& words() const { return words_; }
  const std::vector<gram>& grams() const { return grams_; }
  // Checks that every word of every pair and triple is a word; the error names the line.
  result<void> checkGrams() const;

 private:
  result<void> addWord(std::string_view word, uint32_t frequency, std::string_view where);

  std::unordered_map<std::string, uint32_t> words_;
  std::vector<gram> grams_;
};

struct suggestion {
  std::string word;
  double probability;
};

struct prediction {
  bool autocorrect = false;
  std::vector<suggestion> suggestions;
};

// A loaded model. Words are matched ignoring case and answered in their most frequent spelling.
class ngramModel {
 public:
  static result<ngramModel> load(std::string_view text, std::string_view name);

  // context: the text before the word; partial: the word typed so far (may be empty);
  // decision: how sure a correction must be (see README.md). Callers pass valid UTF-8.
  prediction predict(std::string_view context, std::string_view partial, double decision,
                     size_t limit) const;

  size_t wordCount() const { return words_.size(); }

 private:
  struct word {
    std::string key;       // lower-cased
    std::string spelling;  // the most frequent spelling
    uint32_t frequency;
  };
  using followers = std::unordered_map<uint32_t, uint32_t>;  // word -> frequency
  struct followerSet {
    followers next;
    double total = 0;
  };

  // What followed the last two words and the last word of a context, looked up once a request.
  struct contextFollowers {
    const followerSet* triple = nullptr;
    const followerSet* pair = nullptr;
  };

  std::vector<uint32_t> contextWords(std::string_view context) const;
  contextFollowers followersOf(const std::vector<uint32_t>& ctx) const;
  double probability(const contextFollowers& ctx, uint32_t candidate) const;
  const followerSet* after(const std::vector<uint32_t>& ctx, size_t n) const;

  std::vector<word> words_;
  std::unordered_map<std::string, uint32_t> byKey_;
  std::vector<uint32_t> sorted_;    // word positions by key
  std::vector<uint32_t> byRank_;    // word positions, most frequent first
  std::vector<uint32_t> frequent_;  // positions of frequent words
  std::vector<std::vector<char32_t>> frequentLetters_;
  std::unordered_map<uint32_t, followerSet> pairs_;
  std::unordered_map<uint64_t, followerSet> triples_;
  double total_ = 0;
};

}  // namespace qiro::prediction
