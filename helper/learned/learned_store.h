#pragma once

// The personal dictionary: per language key (a supported code or "MULTI"), the words the user
// accepted and how often. A word is offered for completion from a count of 2.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"
#include "helper/base/json_decode.h"
#include "helper/learned/learned_file_state.h"
#include "helper/learned/learned_file_store.h"
#include "helper/typing/learned_signals.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// The highest count any learned word or pair reaches.
inline constexpr int64_t learnedCountCap = 1000000;

// The language key of words accepted with several languages and words added by hand.
inline constexpr std::string_view multiLanguageKey = "MULTI";

// word -> count, and key -> (word -> count); keys in ascending byte order, as Go writes maps.
using wordCountMap = std::map<std::string, int64_t, std::less<>>;
using nestedCountMap = std::map<std::string, wordCountMap, std::less<>>;

// Receives a decoding mismatch: Go's text for the value ("string", "number 1.5") and the Go
// type it did not fit.
using jsonTypeError = std::function<void(std::string_view valueText, std::string_view goType)>;

// Adds the entries of a JSON object of objects of counts to out, as Go decodes a
// map[string]map[string]int: members in document order, each key's inner map replaced by the
// member's (so of repeated keys the last stays), an inner null giving an empty map and a null
// count 0. Each mismatch is reported, numbers as written ("number 1e2"), and decoding goes on.
void readNestedCounts(const jsonDocument::value& value, nestedCountMap& out, const jsonTypeError& onError);

// The JSON object of a nested count map, keys ascending.
nlohmann::json nestedCountsJSON(const nestedCountMap& counts);

// One row of the personal word list.
struct personalWord {
  std::string word;
  int64_t count = 0;

  bool operator==(const personalWord&) const = default;
};

// The compact JSON array of the list: [{"word":"...","count":N},...], "[]" when empty.
result<std::string> personalWordsJSON(const std::vector<personalWord>& words);


class learnedStore final : public learnedFileStore, public personalDictionarySignals {
 public:
  // Loads the file; a missing file is an empty dictionary, any other failure is logged and the
  // store starts empty (an unreadable file is moved aside; a locked one stays, and the store
  // refuses to write until it has read it).
  learnedStore(std::string path, secureFileCodec& codec);
  learnedStore(const learnedStore&) = delete;
  learnedStore& operator=(const learnedStore&) = delete;

  const std::string& filePath() const override { return path; }
  result<void> reload() override;
  result<void> persist() override;
  bool fileLoaded() const override;

  // Counts one acceptance (up to the cap) and rewrites the file, also at the cap. Memory keeps
  // the change when the write fails.
  result<void> accept(std::string_view languageKey, std::string_view word);
  // Raises the word's "MULTI" count to 2 when lower and rewrites the file.
  result<void> addTrusted(std::string_view word);

  // Eligible words of one language whose lower-case form starts with the lower-case prefix:
  // highest count first, then shorter (bytes) first; at most limit, stored spellings.
  std::vector<std::string> matches(std::string_view languageKey, std::string_view prefix, int limit) const;
  // Whether the language holds an eligible word with the same lower-case form.
  bool contains(std::string_view languageKey, std::string_view word) const;

  // matches over "MULTI" and the given languages together, entries merged by lower-case form
  // with their counts added; a "MULTI" word counts only when the filter accepts it. The filter
  // runs after the store's mutex is released.
  std::vector<std::string> matchesLanguages(std::span<const std::string> languageKeys, std::string_view prefix,
                                            int limit, const personalWordFilter& filter) const override;
  bool containsLanguages(std::span<const std::string> languageKeys, std::string_view word,
                         const personalWordFilter& filter) const override;

  // Every word, merged by lower-case form across languages: highest count first, then by
  // lower-case form.
  std::vector<personalWord> list() const;

  // Deletes every entry equal to the word under simple case folding, in every language, and
  // every empty language. Writes, and returns true, only when an entry was deleted.
  result<bool> removeWord(std::string_view word);

  // Empties the dictionary and deletes its file (a missing file is fine).
  result<void> clear();

  // Empties the memory and leaves the file alone, for a file being deleted by someone else
  // (the uninstall): the next change writes a new file without what was there before.
  void forget();
  nestedCountMap snapshot() const;
  // Installs the valid entries of words (counts above 0, capped) and writes them.
  result<void> replace(const nestedCountMap& words);
  // Changes the words with mergeInto and writes them, all under one hold of the lock, so that no
  // word accepted meanwhile is lost: mergeInto receives a copy of the current words (the file
  // read first when it was not read yet), and its valid entries are installed as replace
  // installs them.
  result<void> merge(const std::function<void(nestedCountMap& words)>& mergeInto);

 private:
  // The words of one language, with an index by lower-case form for prefix and equality lookups.
  struct languageEntries {
    wordCountMap counts;
    std::set<std::pair<std::string, std::string>> byLower;  // (lower-case form, word)
  };
  using dictionary = std::map<std::string, languageEntries, std::less<>>;

  struct candidate {
    std::string word;
    std::string lower;
    int64_t count;
    bool multi;
  };

  static dictionary buildDictionary(nestedCountMap counts);
  nestedCountMap snapshotLocked() const;
  static void addWord(languageEntries& entries, std::string_view word, int64_t count);
  // Eligible entries of one language whose lower-case form starts with lowerPrefix.
  static void collectMatches(const languageEntries& entries, const std::string& lowerPrefix, bool multi,
                             std::vector<candidate>& out);
  static std::vector<std::string> rankMatches(std::vector<candidate> found, int limit);

  // Installs the dictionary of a plain document (learnedFileState::installFunction).
  result<void> installLocked(std::string_view plain);
  // Reads a file not read yet before a change (learnedFileState::catchUp).
  void catchUpLocked();
  result<void> saveLocked() const;
  const languageEntries* languageLocked(std::string_view key) const;

  // Guards words, and is held across each whole operation, file write included.
  mutable std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  dictionary words;
  learnedFileState file;
};

// Go's wrapping arithmetic for counts read from a file, which may hold any int64.
inline int64_t wrappingAdd(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrappingProduct(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

}  // namespace qiro
