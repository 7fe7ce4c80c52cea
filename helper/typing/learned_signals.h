#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// What the ranking algorithms read from the prediction history. The history store implements
// it; tests may substitute their own. Words are normalised by the implementation.
class historySignals {
 public:
  virtual ~historySignals() = default;
  virtual bool isSuppressed(std::string_view word) const = 0;
  virtual int64_t languageBonus(std::string_view word, std::string_view language) const = 0;
  virtual int64_t bigramBonus(std::string_view previous, std::string_view word) const = 0;
  virtual int64_t phraseBonus(std::string_view start, std::string_view phrase) const = 0;
  virtual int64_t swipeCorrectionBonus(std::string_view language, std::string_view swipedWord,
                                       std::string_view candidate) const = 0;
  virtual std::string dominantLanguage(std::string_view word, std::span<const std::string> languages) const = 0;
  virtual bool wordAllowedInLanguages(std::string_view word, std::span<const std::string> languages) const = 0;
  virtual std::vector<std::string> nextLanguages(std::string_view previous, std::span<const std::string> languages,
                                                 int limit) const = 0;
};

// Decides whether a "MULTI" personal word may be offered; empty means every word may.
using personalWordFilter = std::function<bool(const std::string& word)>;

// What the ranking algorithms read from the personal dictionary.
class personalDictionarySignals {
 public:
  virtual ~personalDictionarySignals() = default;
  virtual std::vector<std::string> matchesLanguages(std::span<const std::string> languageKeys,
                                                    std::string_view prefix, int limit,
                                                    const personalWordFilter& filter) const = 0;
  virtual bool containsLanguages(std::span<const std::string> languageKeys, std::string_view word,
                                 const personalWordFilter& filter) const = 0;
};

}  // namespace qiro
