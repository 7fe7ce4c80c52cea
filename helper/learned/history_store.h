#pragma once

// The prediction history: which word follows which, in which language each word was typed,
// which word replaced a swipe result, and which words the user asked to forget. It turns them
// into the integer bonuses the ranking code adds per candidate.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/error.h"
#include "helper/learned/learned_file_state.h"
#include "helper/learned/learned_file_store.h"
#include "helper/typing/learned_signals.h"
#include "helper/learned/learned_store.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

inline constexpr int64_t languageBonusPerCount = 25000000;
inline constexpr int64_t bigramBonusPerCount = 30000000;
inline constexpr int64_t bigramBonusCountCap = 20;
inline constexpr int64_t swipeCorrectionBonusPerCount = 750000000;
inline constexpr int64_t swipeCorrectionBonusCountCap = 8;

// The history document. Every word key is a normalizedHistoryWord.
struct historyData {
  nestedCountMap bigrams;           // previous word -> next word -> count
  nestedCountMap languageWords;     // word -> language code -> count
  nestedCountMap swipeCorrections;  // swipeCorrectionKey -> chosen word -> count
  std::map<std::string, bool, std::less<>> suppressed;

  bool operator==(const historyData&) const = default;
};

// The document as written: bigrams, languageWords, then swipeCorrections and suppressed only
// when not empty.
nlohmann::ordered_json historyDataJSON(const historyData& data);
// Reads the document with Go's rules (keys in document order, the last matching one winning;
// numbers in errors as written); absent or null maps come back empty.
result<historyData> decodeHistoryData(const jsonDocument::value& value);

// The language code trimmed and upper-cased, U+001F, then the normalised swiped word.
std::string swipeCorrectionKey(std::string_view language, std::string_view swipedWord);

class historyStore final : public learnedFileStore, public historySignals {
 public:
  // Loads the file; a missing file is an empty history, any other failure is logged and the
  // store starts empty (an unreadable file is moved aside; a locked one stays, and the store
  // refuses to write until it has read it).
  historyStore(std::string path, secureFileCodec& codec);
  historyStore(const historyStore&) = delete;
  historyStore& operator=(const historyStore&) = delete;

  const std::string& filePath() const override { return path; }
  result<void> reload() override;
  result<void> persist() override;
  bool fileLoaded() const override;

  // Counts the word in the language (when given) and after previous (when not empty after
  // normalisation), then rewrites the file. An empty word changes and writes nothing.
  result<void> accept(std::string_view previous, std::string_view word, std::string_view language);

  // The bonuses; words are normalised, language codes are used as given.
  int64_t languageBonus(std::string_view word, std::string_view language) const override;
  int64_t bigramBonus(std::string_view previous, std::string_view word) const override;
  // Bigram bonuses along start and the context words of phrase.
  int64_t phraseBonus(std::string_view start, std::string_view phrase) const override;

  // Counts chosen in place of swiped; nothing happens when either is empty or both are equal.
  result<void> acceptSwipeCorrection(std::string_view language, std::string_view swipedWord,
                                     std::string_view chosenWord);
  int64_t swipeCorrectionBonus(std::string_view language, std::string_view swipedWord,
                               std::string_view candidate) const override;

  // The code with the highest count for the word, the earlier one on ties; "" when none.
  std::string dominantLanguage(std::string_view word, std::span<const std::string> languages) const override;
  // True when the word was learned in one of the languages, or never learned with any.
  bool wordAllowedInLanguages(std::string_view word, std::span<const std::string> languages) const override;
  // The followers of previous (allowed in the languages when any are given): highest count
  // first, then by word; at most limit.
  std::vector<std::string> nextLanguages(std::string_view previous, std::span<const std::string> languages,
                                         int limit) const override;

  // Marks the word suppressed and deletes its language counts and bigrams. Writes, and returns
  // true, only when something changed.
  result<bool> suppressWord(std::string_view word);
  bool isSuppressed(std::string_view word) const override;

  // Empties the memory and leaves the file alone, for a file being deleted by someone else
  // (the uninstall): the next change writes a new file without what was there before.
  void forget();
  historyData snapshot() const;
  result<void> replace(historyData data);
  // Changes the history with mergeInto and writes it, all under one hold of the lock, so that
  // nothing learned meanwhile is lost; the file is read first when it was not read yet.
  result<void> merge(const std::function<void(historyData& data)>& mergeInto);
  // Empties the history and deletes its file (a missing file is fine).
  result<void> clear();

 private:
  bool wordAllowedInLanguagesLocked(std::string_view normalizedWord, std::span<const std::string> languages) const;
  int64_t bigramCountLocked(std::string_view previous, std::string_view word) const;
  // Installs the history of a plain document (learnedFileState::installFunction).
  result<void> installLocked(std::string_view plain);
  // Reads a file not read yet before a change (learnedFileState::catchUp).
  void catchUpLocked();
  result<void> saveLocked() const;

  // Guards data, and is held across each whole operation, file write included.
  mutable std::mutex mu;
  const std::string path;
  secureFileCodec& codec;
  historyData data;
  learnedFileState file;
};

}  // namespace qiro
