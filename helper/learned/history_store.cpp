/*
 * Keeps what was learned from typing as nested counts: which word followed which, the languages a
 * word was accepted in, what was chosen instead of a swiped word, and a set of suppressed words.
 * Lookups turn these counts into ranking bonuses, language choices and next-word lists. Words are
 * normalized before the lock is taken, and helpers ending in Locked expect the caller to hold mu.
 * A learning change catches up with the file, alters the data in memory and then writes the whole
 * record through the codec; lookups work on memory alone. When the write fails the error is
 * returned, but the change in memory stays.
 */
#include "helper/learned/history_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/wipe_json.h"
#include "helper/typing/context_words.h"

namespace qiro {

namespace {

// Stops at the cap, so a count cannot overflow however often a word is accepted. A larger value
// already present is left as it is.
void increment(int64_t& count) noexcept {
  if (count < learnedCountCap) ++count;
}

// Uses find and not the index operator, so asking about an unknown word adds no empty row to the
// map. Either level missing counts as 0.
int64_t countIn(const nestedCountMap& map, std::string_view outer, std::string_view inner) {
  const auto it = map.find(outer);
  if (it == map.end()) return 0;
  const auto count = it->second.find(inner);
  return count == it->second.end() ? 0 : count->second;
}

// The count is limited before the multiplication: 7 uses with a cap of 5 and 10 points each give
// 50, not 70.
int64_t cappedBonus(int64_t count, int64_t cap, int64_t perCount) noexcept {
  return wrappingProduct(std::min(count, cap), perCount);
}

}  // namespace

// The first two keys are written even when empty, the other two only when they hold something. The
// outer object keeps insertion order, so the order of these statements is the order in the file.
nlohmann::ordered_json historyDataJSON(const historyData& data) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["bigrams"] = nestedCountsJSON(data.bigrams);
  object["languageWords"] = nestedCountsJSON(data.languageWords);
  if (!data.swipeCorrections.empty()) object["swipeCorrections"] = nestedCountsJSON(data.swipeCorrections);
  if (!data.suppressed.empty()) {
    nlohmann::json suppressed = nlohmann::json::object();
    for (const auto& [word, on] : data.suppressed) suppressed[word] = on;
    object["suppressed"] = std::move(suppressed);
  }
  return object;
}

result<historyData> decodeHistoryData(const jsonDocument::value& value) {
  historyData data;
  recordReader reader("historyData");
  const auto counts = [](nestedCountMap& out) {
    // Builds a handler bound to one of the maps. The handlers hold references into data and run
    // only inside reader.decode below, while data is still alive.
    return [&out](const jsonDocument::value& v, recordReader::scope& s) {
      // Go replaces the map when the key holds null and adds to it otherwise.
      if (v.type() == jsonDocument::kind::null) {
        out.clear();
        return;
      }
      readNestedCounts(v, out, [&s](std::string_view valueText, std::string_view goType) {
        s.typeError(valueText, goType);
      });
    };
  };
  reader.custom("bigrams", counts(data.bigrams))
      .custom("languageWords", counts(data.languageWords))
      .custom("swipeCorrections", counts(data.swipeCorrections))
      .custom("suppressed", [&data](const jsonDocument::value& v, recordReader::scope& s) {
        if (v.type() == jsonDocument::kind::null) {
          data.suppressed.clear();
          return;
        }
        // Any other kind is reported as a type error and leaves the map as it was.
        if (v.type() != jsonDocument::kind::object) {
          s.typeError(recordReader::describe(v), "map[string]bool");
          return;
        }
        // A fresh bool per member, so null and a mismatch store false; the last repeat stays.
        v.forEach([&](const jsonDocument::value& on) {
          if (on.type() != jsonDocument::kind::boolean && on.type() != jsonDocument::kind::null) {
            s.typeError(recordReader::describe(on), "bool");
          }
          // The member is stored even after a type error, and the walk goes on. With {"foo": true,
          // "foo": null} the second member overwrites the first, so foo ends as false.
          data.suppressed.insert_or_assign(std::string(on.key()), on.type() == jsonDocument::kind::boolean && on.boolean());
        });
      });
  // A failed decode drops the partly filled data, so a caller gets a complete record or an error.
  if (auto decoded = reader.decode(value); !decoded) return fail(decoded.error());
  return data;
}

// The separator keeps the two parts from running together: without it, language EN with word Ahelo
// and language ENA with word helo would share a key. For language " en " and the normalized word
// helo the key is EN, 0x1F, helo.
std::string swipeCorrectionKey(std::string_view language, std::string_view swipedWord) {
  std::string key = goToUpper(trimSpace(language));
  key += '\x1f';
  std::string buffer;
  key += normalizedHistoryWord(swipedWord, buffer);
  return key;
}

// In the initializer list plain path means the parameter, which has been moved from by then, so
// file is given the member through this->path.
historyStore::historyStore(std::string path, secureFileCodec& codec)
    : path(std::move(path)), codec(codec), file(this->path, "prediction history", codec) {
  const std::lock_guard lock(mu);
  file.loadAtStart([this](std::string_view plain) { return installLocked(plain); });
}

result<void> historyStore::installLocked(std::string_view plain) {
  // Everything is parsed and decoded before data is assigned, so a damaged file leaves the present
  // history in place.
  auto document = parseJSONDocument(plain);
  if (!document) return fail(document.error());
  auto decoded = decodeHistoryData(document->root());
  // Wiped before the result is looked at, so the parsed plain text is cleared on the failure path
  // too.
  document->wipe();
  if (!decoded) return fail(decoded.error());
  data = std::move(*decoded);
  return {};
}

result<void> historyStore::reload() {
  const std::lock_guard lock(mu);
  return file.load([this](std::string_view plain) { return installLocked(plain); });
}

// Has to run before a change, not after it: a load replaces data as a whole through installLocked
// and would discard what had just been learned.
void historyStore::catchUpLocked() {
  file.catchUp([this](std::string_view plain) { return installLocked(plain); });
}

bool historyStore::fileLoaded() const {
  const std::lock_guard lock(mu);
  return file.current();
}

result<void> historyStore::saveLocked() const {
  // Asked first, so a refusal costs nothing: no document holding the user's words is built.
  if (auto writable = file.writable(); !writable) return writable;
  nlohmann::ordered_json document = historyDataJSON(data);
  auto written = codec.writeJSON(path, document);
  // Wiped whether or not the write succeeded; written is returned only afterwards.
  wipeJSON(document);
  return written;
}

result<void> historyStore::persist() {
  const std::lock_guard lock(mu);
  catchUpLocked();
  return saveLocked();
}

result<void> historyStore::accept(std::string_view previous, std::string_view word, std::string_view language) {
  // Two buffers, because each returned view may point into its own and both are needed until the
  // counts are updated.
  std::string wordBuffer;
  std::string previousBuffer;
  const std::string_view w = normalizedHistoryWord(word, wordBuffer);
  // A word that normalizes to nothing is a success without a write.
  if (w.empty()) return {};
  const std::string_view p = normalizedHistoryWord(previous, previousBuffer);
  const std::lock_guard lock(mu);
  catchUpLocked();
  // The language is stored exactly as passed, not trimmed or upper-cased as in swipeCorrectionKey,
  // so lookups must use the same spelling. An empty language skips only this count and an empty
  // previous word only the pair below; the save happens either way.
  if (!language.empty()) increment(data.languageWords[std::string(w)][std::string(language)]);
  if (!p.empty()) increment(data.bigrams[std::string(p)][std::string(w)]);
  return saveLocked();
}

int64_t historyStore::bigramCountLocked(std::string_view previous, std::string_view word) const {
  return countIn(data.bigrams, previous, word);
}

int64_t historyStore::languageBonus(std::string_view word, std::string_view language) const {
  std::string buffer;
  const std::string_view w = normalizedHistoryWord(word, buffer);
  const std::lock_guard lock(mu);
  return wrappingProduct(countIn(data.languageWords, w, language), languageBonusPerCount);
}

int64_t historyStore::bigramBonus(std::string_view previous, std::string_view word) const {
  std::string previousBuffer;
  std::string wordBuffer;
  const std::string_view p = normalizedHistoryWord(previous, previousBuffer);
  const std::string_view w = normalizedHistoryWord(word, wordBuffer);
  const std::lock_guard lock(mu);
  return cappedBonus(bigramCountLocked(p, w), bigramBonusCountCap, bigramBonusPerCount);
}

// Sums the bonus over neighbouring words: start "good" with the phrase "morning dear" scores
// good-morning and morning-dear. The cap applies to each pair, not to the sum.
int64_t historyStore::phraseBonus(std::string_view start, std::string_view phrase) const {
  const std::vector<std::string_view> words = contextWords(phrase);
  std::vector<std::string> normalized;
  normalized.reserve(words.size() + 1);
  normalized.push_back(normalizedHistoryWord(start));
  for (const std::string_view w : words) normalized.push_back(normalizedHistoryWord(w));
  int64_t bonus = 0;
  const std::lock_guard lock(mu);
  for (size_t i = 1; i < normalized.size(); ++i) {
    const std::string& a = normalized[i - 1];
    const std::string& b = normalized[i];
    // A word that normalizes to nothing breaks the chain: both pairs touching it are skipped, and
    // the words around it are not joined into a pair.
    if (a.empty() || b.empty()) continue;
    bonus = wrappingAdd(bonus, cappedBonus(bigramCountLocked(a, b), bigramBonusCountCap, bigramBonusPerCount));
  }
  return bonus;
}

result<void> historyStore::acceptSwipeCorrection(std::string_view language, std::string_view swipedWord,
                                                 std::string_view chosenWord) {
  std::string swipedBuffer;
  std::string chosenBuffer;
  const std::string_view swiped = normalizedHistoryWord(swipedWord, swipedBuffer);
  const std::string_view chosen = normalizedHistoryWord(chosenWord, chosenBuffer);
  // Compared after normalization, so a choice that differs from the swiped word only in what
  // normalization removes is not learned as a correction.
  if (swiped.empty() || chosen.empty() || swiped == chosen) return {};
  // The word is normalized again inside the key, while swipeCorrectionBonus passes it raw. Both
  // reach the same key only as long as normalizing twice gives the same result as once.
  std::string key = swipeCorrectionKey(language, swiped);
  const std::lock_guard lock(mu);
  catchUpLocked();
  increment(data.swipeCorrections[std::move(key)][std::string(chosen)]);
  return saveLocked();
}

int64_t historyStore::swipeCorrectionBonus(std::string_view language, std::string_view swipedWord,
                                           std::string_view candidate) const {
  const std::string key = swipeCorrectionKey(language, swipedWord);
  std::string buffer;
  const std::string_view c = normalizedHistoryWord(candidate, buffer);
  const std::lock_guard lock(mu);
  return cappedBonus(countIn(data.swipeCorrections, key, c), swipeCorrectionBonusCountCap,
                     swipeCorrectionBonusPerCount);
}

std::string historyStore::dominantLanguage(std::string_view word, std::span<const std::string> languages) const {
  std::string buffer;
  const std::string_view w = normalizedHistoryWord(word, buffer);
  const std::lock_guard lock(mu);
  const auto counts = data.languageWords.find(w);
  if (counts == data.languageWords.end()) return {};
  const std::string* best = nullptr;
  int64_t bestCount = 0;
  for (const std::string& code : languages) {
    const auto it = counts->second.find(code);
    // Strictly greater, so a zero count cannot win and a tie goes to the language listed first:
    // with EN 3 and DE 3, the list {DE, EN} gives DE.
    if (it != counts->second.end() && it->second > bestCount) {
      best = &code;
      bestCount = it->second;
    }
  }
  return best == nullptr ? std::string() : *best;
}

bool historyStore::wordAllowedInLanguagesLocked(std::string_view normalizedWord,
                                                std::span<const std::string> languages) const {
  const auto counts = data.languageWords.find(normalizedWord);
  if (counts == data.languageWords.end()) return true;
  for (const std::string& code : languages) {
    const auto it = counts->second.find(code);
    if (it != counts->second.end() && it->second > 0) return true;
  }
  // Reached when none of the given languages has a use of the word. It is then refused only if
  // some other language has one: with DE 2 and the list {EN} the answer is false, with DE 0 it is
  // true.
  return std::none_of(counts->second.begin(), counts->second.end(),
                      [](const auto& entry) { return entry.second > 0; });
}

bool historyStore::wordAllowedInLanguages(std::string_view word, std::span<const std::string> languages) const {
  std::string buffer;
  const std::string_view w = normalizedHistoryWord(word, buffer);
  const std::lock_guard lock(mu);
  return wordAllowedInLanguagesLocked(w, languages);
}

std::vector<std::string> historyStore::nextLanguages(std::string_view previous,
                                                     std::span<const std::string> languages, int limit) const {
  if (limit <= 0) return {};
  std::string buffer;
  const std::string_view p = normalizedHistoryWord(previous, buffer);
  // Points at keys inside the map, which stay valid because the lock is held until the function
  // returns; only the words that survive the cut are copied.
  std::vector<std::pair<const std::string*, int64_t>> found;
  std::vector<std::string> out;
  const std::lock_guard lock(mu);
  const auto followers = data.bigrams.find(p);
  if (followers == data.bigrams.end()) return out;
  for (const auto& [word, count] : followers->second) {
    if (count < 1) continue;
    // An empty list of languages means no filter, not that nothing is allowed.
    if (!languages.empty() && !wordAllowedInLanguagesLocked(word, languages)) continue;
    found.emplace_back(&word, count);
  }
  // Followers come in ascending word order, so a stable sort by count keeps that order on ties.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const size_t keep = std::min(found.size(), static_cast<size_t>(limit));
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*found[i].first);
  return out;
}

result<bool> historyStore::suppressWord(std::string_view word) {
  std::string buffer;
  const std::string_view w = normalizedHistoryWord(word, buffer);
  if (w.empty()) return false;
  const std::lock_guard lock(mu);
  catchUpLocked();
  bool changed = false;
  // try_emplace leaves an existing entry alone, so a stored false has to be switched on separately
  // and counts as a change.
  auto [entry, inserted] = data.suppressed.try_emplace(std::string(w), true);
  if (inserted || !entry->second) {
    entry->second = true;
    changed = true;
  }
  if (const auto it = data.languageWords.find(w); it != data.languageWords.end()) {
    data.languageWords.erase(it);
    changed = true;
  }
  if (const auto it = data.bigrams.find(w); it != data.bigrams.end()) {
    data.bigrams.erase(it);
    changed = true;
  }
  // The word's own row is gone by now; this pass removes it as a follower of other words. Rows
  // left empty are erased as well, and erase supplies the next iterator since the old one is no
  // longer valid.
  for (auto it = data.bigrams.begin(); it != data.bigrams.end();) {
    if (const auto next = it->second.find(w); next != it->second.end()) {
      it->second.erase(next);
      changed = true;
    }
    it = it->second.empty() ? data.bigrams.erase(it) : std::next(it);
  }
  // Suppressing a word that is already suppressed and has no counts left to drop returns false
  // without writing the file.
  if (!changed) return false;
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

bool historyStore::isSuppressed(std::string_view word) const {
  std::string buffer;
  const std::string_view w = normalizedHistoryWord(word, buffer);
  const std::lock_guard lock(mu);
  const auto it = data.suppressed.find(w);
  // A stored false means the same as no entry.
  return it != data.suppressed.end() && it->second;
}

historyData historyStore::snapshot() const {
  const std::lock_guard lock(mu);
  return data;
}

result<void> historyStore::replace(historyData newData) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  data = std::move(newData);
  return saveLocked();
}

// The callback edits the live data while the lock is held, so it must not call back into the
// store, whose methods take the same lock.
result<void> historyStore::merge(const std::function<void(historyData& data)>& mergeInto) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  mergeInto(data);
  return saveLocked();
}

result<void> historyStore::clear() {
  const std::lock_guard lock(mu);
  data = historyData{};
  // Memory is emptied before this, so the history is gone from lookups even if the removal fails.
  // A file that does not exist counts as removed; for other errors file.removed() is not reached.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  file.removed();
  return {};
}

// Does what clear does to memory and the file's state but does not delete the file itself.
void historyStore::forget() {
  const std::lock_guard lock(mu);
  data = historyData{};
  file.removed();
}

}  // namespace qiro
