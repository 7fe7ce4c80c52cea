/*
 * Holds counted words per language key in memory and mirrors them to one file as a JSON object of
 * objects. Loading goes from learnedFileState to installLocked, which decodes the entire document
 * before it replaces words. A change takes mu, calls catchUpLocked so that it applies to the
 * file's data, edits words and writes the full dictionary through saveLocked; clear and forget
 * skip the catch-up because they discard the data. Lookups walk the byLower index and take the
 * count from counts, so the two must change together. The methods ending in Locked expect mu to be
 * held, and mu is not recursive.
 */
#include "helper/learned/learned_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/wipe_json.h"
#include "helper/typing/languages.h"

namespace qiro {

namespace {

// A count as Go stores a JSON value into a fresh int: null leaves 0, and so does a mismatch,
// which is reported with the number as written.
int64_t readCount(const jsonDocument::value& value, const jsonTypeError& onError) {
  if (value.type() == jsonDocument::kind::null) return 0;
  if (value.type() != jsonDocument::kind::number) {
    onError(recordReader::describe(value), "int");
    return 0;
  }
  if (const std::optional<int64_t> count = value.integer()) return *count;
  onError(numberText(value), "int");
  return 0;
}

}  // namespace

// out is not emptied first: keys already in it stay unless the document names them too, so
// installLocked passes a fresh map.
void readNestedCounts(const jsonDocument::value& value, nestedCountMap& out, const jsonTypeError& onError) {
  if (value.type() == jsonDocument::kind::null) return;
  if (value.type() != jsonDocument::kind::object) {
    onError(recordReader::describe(value), "map[string]map[string]int");
    return;
  }
  // Each member is decoded into a fresh map that then replaces the key's map, as Go stores a
  // map element: of repeated keys the last stays, and a null or mismatched one leaves an empty map.
  value.forEach([&](const jsonDocument::value& inner) {
    wordCountMap counts;
    if (inner.type() == jsonDocument::kind::object) {
      inner.forEach([&](const jsonDocument::value& count) {
        // A repeated word takes its last count, so {"a":3,"a":null} leaves "a" at 0.
        counts.insert_or_assign(std::string(count.key()), readCount(count, onError));
      });
    } else if (inner.type() != jsonDocument::kind::null) {
      onError(recordReader::describe(inner), "map[string]int");
    }
    out.insert_or_assign(std::string(inner.key()), std::move(counts));
  });
}

nlohmann::json nestedCountsJSON(const nestedCountMap& counts) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, inner] : counts) {
    // The inner object is created before its words are added, so a key without words is still
    // written, as {}.
    nlohmann::json& words = object[key] = nlohmann::json::object();
    for (const auto& [word, count] : inner) words[word] = count;
  }
  return object;
}

result<std::string> personalWordsJSON(const std::vector<personalWord>& words) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const personalWord& w : words) {
    // ordered_json keeps insertion order, which puts "word" before "count"; plain nlohmann::json
    // would sort "count" first.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["word"] = w.word;
    entry["count"] = w.count;
    array.push_back(std::move(entry));
  }
  return goJSON(array);
}

// The parameter path has been moved from by the time file is built, so file is given this->path,
// the member. words is declared before file and exists when the load in the body installs into it.
learnedStore::learnedStore(std::string path, secureFileCodec& codec)
    : path(std::move(path)), codec(codec), file(this->path, "personal dictionary", codec) {
  const std::lock_guard lock(mu);
  file.loadAtStart([this](std::string_view plain) { return installLocked(plain); });
}

// The index depends on the spelling alone, so it gains a pair such as ("berlin", "Berlin") on
// insertion and stays untouched when just the count changes.
void learnedStore::addWord(languageEntries& entries, std::string_view word, int64_t count) {
  auto [it, inserted] = entries.counts.try_emplace(std::string(word), count);
  if (inserted) {
    entries.byLower.emplace(goToLower(word), it->first);
  } else {
    it->second = count;
  }
}

// Keys without words are dropped, so a file holding {"MULTI":{}} gives an empty dictionary. The
// index has to be filled before inner is moved into counts, since the loop reads its words.
learnedStore::dictionary learnedStore::buildDictionary(nestedCountMap counts) {
  dictionary built;
  for (auto& [key, inner] : counts) {
    if (inner.empty()) continue;
    languageEntries& entries = built[key];
    for (const auto& [word, count] : inner) entries.byLower.emplace(goToLower(word), word);
    entries.counts = std::move(inner);
  }
  return built;
}

result<void> learnedStore::installLocked(std::string_view plain) {
  auto document = parseJSONDocument(plain);
  if (!document) return fail(document.error());
  nestedCountMap counts;
  // Decoding runs on past a mismatch, but a single one rejects the document: the first is kept as
  // the error and words is left as it was.
  std::optional<error> firstError;
  readNestedCounts(document->root(), counts, [&](std::string_view valueText, std::string_view goType) {
    if (!firstError) {
      firstError.emplace("json: cannot unmarshal " + std::string(valueText) + " into Go value of type " +
                         std::string(goType));
    }
  });
  // Wiped before the error check, so the parsed text is cleared on the mismatch path as well.
  document->wipe();
  if (firstError) return fail(std::move(*firstError));
  // Counts are installed as the file has them, without the cap or the validWord check of
  // keptWords. Zero, negative and very large counts can therefore be in words.
  words = buildDictionary(std::move(counts));
  return {};
}

result<void> learnedStore::reload() {
  const std::lock_guard lock(mu);
  return file.load([this](std::string_view plain) { return installLocked(plain); });
}

// Must run before an iterator or pointer into words is taken, because a successful read replaces
// the whole dictionary, including changes left in memory by refused writes. A failure is not
// reported here: if the file is still unread, saveLocked returns the error.
void learnedStore::catchUpLocked() {
  file.catchUp([this](std::string_view plain) { return installLocked(plain); });
}

bool learnedStore::fileLoaded() const {
  const std::lock_guard lock(mu);
  return file.current();
}

// A write that fails once the file has been read leaves the change in words, and the next
// successful save carries it, since the full dictionary is written each time.
result<void> learnedStore::saveLocked() const {
  if (auto writable = file.writable(); !writable) return writable;
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, entries] : words) {
    nlohmann::json& inner = object[key] = nlohmann::json::object();
    for (const auto& [word, count] : entries.counts) inner[word] = count;
  }
  auto written = codec.writeJSON(path, object);
  // The result is held back until the plain words in the JSON tree are wiped, whether the write
  // succeeded or not.
  wipeJSON(object);
  return written;
}

result<void> learnedStore::persist() {
  const std::lock_guard lock(mu);
  catchUpLocked();
  return saveLocked();
}

result<void> learnedStore::accept(std::string_view languageKey, std::string_view word) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  auto language = words.find(languageKey);
  if (language == words.end()) language = words.emplace(std::string(languageKey), languageEntries{}).first;
  languageEntries& entries = language->second;
  auto it = entries.counts.find(word);
  if (it == entries.counts.end()) {
    // A new word starts at 1, below the eligibility threshold of 2, so it takes a second
    // acceptance before it is offered.
    addWord(entries, word, 1);
  } else if (it->second < learnedCountCap) {
    // A count already at or above the cap is left alone, so a larger one read from the file is not
    // lowered.
    ++it->second;
  }
  return saveLocked();
}

result<void> learnedStore::addTrusted(std::string_view word) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  auto language = words.find(multiLanguageKey);
  if (language == words.end()) language = words.emplace(std::string(multiLanguageKey), languageEntries{}).first;
  languageEntries& entries = language->second;
  auto it = entries.counts.find(word);
  if (it == entries.counts.end()) {
    // Starting at 2 makes the word eligible at once, without a second acceptance. An existing
    // count of 1 rises to 2, while 7 stays 7.
    addWord(entries, word, 2);
  } else if (it->second < 2) {
    it->second = 2;
  }
  return saveLocked();
}

// The pointer leads into words, so it holds only while mu is held and the dictionary is not
// changed.
const learnedStore::languageEntries* learnedStore::languageLocked(std::string_view key) const {
  const auto it = words.find(key);
  return it == words.end() ? nullptr : &it->second;
}

void learnedStore::collectMatches(const languageEntries& entries, const std::string& lowerPrefix, bool multi,
                                  std::vector<candidate>& out) {
  // The empty second string sorts before any spelling, so the walk starts at the first pair with
  // this prefix. Forms sharing a prefix are adjacent: for "be" it passes ("berlin", "Berlin") and
  // stops at ("bit", "bit"). An empty prefix walks the whole language.
  for (auto it = entries.byLower.lower_bound({lowerPrefix, std::string()});
       it != entries.byLower.end() && it->first.starts_with(lowerPrefix); ++it) {
    const auto count = entries.counts.find(it->second);
    if (count == entries.counts.end() || count->second < 2) continue;
    out.push_back({it->second, it->first, count->second, multi});
  }
}

std::vector<std::string> learnedStore::rankMatches(std::vector<candidate> found, int limit) {
  // Byte order settles the last tie, so distinct words have one fixed order although std::sort is
  // not stable. With "team" 5, "tea" 5 and "teapot" 9 the result is "teapot", "tea", "team".
  std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.word.size() != b.word.size()) return a.word.size() < b.word.size();
    return a.word < b.word;
  });
  std::vector<std::string> out;
  // A negative limit is caught before the cast, which would turn it into a huge size_t.
  const size_t keep = limit <= 0 ? 0 : std::min(found.size(), static_cast<size_t>(limit));
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(found[i].word));
  return out;
}

// Candidates are copies, so ranking runs after mu is released. Spellings are not merged here:
// "Tea" and "tea" can both be returned, each with its own count.
std::vector<std::string> learnedStore::matches(std::string_view languageKey, std::string_view prefix,
                                               int limit) const {
  if (limit <= 0) return {};
  const std::string lowerPrefix = goToLower(prefix);
  std::vector<candidate> found;
  {
    const std::lock_guard lock(mu);
    if (const languageEntries* entries = languageLocked(languageKey)) {
      collectMatches(*entries, lowerPrefix, false, found);
    }
  }
  return rankMatches(std::move(found), limit);
}

bool learnedStore::contains(std::string_view languageKey, std::string_view word) const {
  const std::string lower = goToLower(word);
  const std::lock_guard lock(mu);
  const languageEntries* entries = languageLocked(languageKey);
  if (entries == nullptr) return false;
  // Spellings are tested one by one and their counts are not added: "Tea" 1 and "tea" 1 give
  // false, while "Tea" 1 and "tea" 2 give true.
  for (auto it = entries->byLower.lower_bound({lower, std::string()});
       it != entries->byLower.end() && it->first == lower; ++it) {
    const auto count = entries->counts.find(it->second);
    if (count != entries->counts.end() && count->second >= 2) return true;
  }
  return false;
}

std::vector<std::string> learnedStore::matchesLanguages(std::span<const std::string> languageKeys,
                                                        std::string_view prefix, int limit,
                                                        const personalWordFilter& filter) const {
  if (limit <= 0) return {};
  const std::string lowerPrefix = goToLower(prefix);
  std::vector<candidate> found;
  {
    const std::lock_guard lock(mu);
    // The "MULTI" entries are collected first, so in the merge below their spelling is the one
    // kept.
    if (const languageEntries* multi = languageLocked(multiLanguageKey)) {
      collectMatches(*multi, lowerPrefix, true, found);
    }
    for (size_t i = 0; i < languageKeys.size(); ++i) {
      const std::string& key = languageKeys[i];
      // "MULTI" was collected above, and a key listed twice would have its counts added twice.
      if (key == multiLanguageKey || std::find(languageKeys.begin(), languageKeys.begin() + i, key) !=
                                         languageKeys.begin() + i) {
        continue;
      }
      if (const languageEntries* entries = languageLocked(key)) collectMatches(*entries, lowerPrefix, false, found);
    }
  }
  // The filter consults the prediction history, so it runs without this store's mutex.
  std::vector<candidate> merged;
  std::unordered_map<std::string, size_t> byLower;
  for (candidate& c : found) {
    if (c.multi && filter && !filter(c.word)) continue;
    // The first candidate of a lower-case form keeps its spelling and later ones add their counts.
    // "MULTI" "Tea" 3 and a language's "tea" 4 become "Tea" 7; if the filter refuses "Tea", "tea"
    // 4 remains. Entries below 2 were dropped during collection, so two counts of 1 do not add up
    // to an eligible word.
    const auto [it, inserted] = byLower.try_emplace(c.lower, merged.size());
    if (inserted) {
      merged.push_back(std::move(c));
    } else {
      merged[it->second].count = wrappingAdd(merged[it->second].count, c.count);
    }
  }
  return rankMatches(std::move(merged), limit);
}

bool learnedStore::containsLanguages(std::span<const std::string> languageKeys, std::string_view word,
                                     const personalWordFilter& filter) const {
  const std::string lower = goToLower(word);
  std::vector<std::string> multiWords;
  {
    const std::lock_guard lock(mu);
    for (const std::string& key : languageKeys) {
      if (key == multiLanguageKey) continue;
      const languageEntries* entries = languageLocked(key);
      if (entries == nullptr) continue;
      for (auto it = entries->byLower.lower_bound({lower, std::string()});
           it != entries->byLower.end() && it->first == lower; ++it) {
        const auto count = entries->counts.find(it->second);
        // An eligible entry under one of the given languages needs no filter, so it settles the
        // answer before "MULTI" is looked at.
        if (count != entries->counts.end() && count->second >= 2) return true;
      }
    }
    if (const languageEntries* multi = languageLocked(multiLanguageKey)) {
      for (auto it = multi->byLower.lower_bound({lower, std::string()});
           it != multi->byLower.end() && it->first == lower; ++it) {
        const auto count = multi->counts.find(it->second);
        // Only gathered here, because the filter has to run after mu is released.
        if (count != multi->counts.end() && count->second >= 2) multiWords.push_back(it->second);
      }
    }
  }
  // Calling an empty std::function throws, so without a filter any eligible "MULTI" word is
  // enough.
  if (!filter) return !multiWords.empty();
  return std::any_of(multiWords.begin(), multiWords.end(), [&](const std::string& w) { return filter(w); });
}

std::vector<personalWord> learnedStore::list() const {
  struct entry {
    std::string word;
    std::string lower;
    int64_t count;
  };
  std::vector<entry> merged;
  {
    const std::lock_guard lock(mu);
    // The views point at strings inside words, so this map must not outlive the lock.
    std::unordered_map<std::string_view, size_t> byLower;
    for (const auto& [key, entries] : words) {
      for (const auto& [lower, word] : entries.byLower) {
        // Dereferenced without a check: this relies on each indexed word also being in counts. No
        // threshold applies, so words with a count of 1 are listed too.
        const int64_t count = entries.counts.find(word)->second;
        const auto found = byLower.find(lower);
        if (found == byLower.end()) {
          byLower.emplace(lower, merged.size());
          merged.push_back({word, lower, count});
          continue;
        }
        entry& e = merged[found->second];
        // e.count is the sum so far, so a later spelling takes over only when it outweighs the
        // earlier ones together: after 3 and 2 the sum is 5, and a 4 leaves the spelling
        // unchanged.
        if (count > e.count) e.word = word;
        e.count = wrappingAdd(e.count, count);
      }
    }
  }
  std::sort(merged.begin(), merged.end(), [](const entry& a, const entry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.lower < b.lower;
  });
  std::vector<personalWord> out;
  out.reserve(merged.size());
  for (entry& e : merged) out.push_back({std::move(e.word), e.count});
  return out;
}

result<bool> learnedStore::removeWord(std::string_view word) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  bool removed = false;
  for (auto language = words.begin(); language != words.end();) {
    languageEntries& entries = language->second;
    for (auto it = entries.byLower.begin(); it != entries.byLower.end();) {
      // The whole index is scanned because case folding can match words whose lower-case forms
      // differ, such as "σ" and "ς", which a lookup by lower-case form would miss.
      if (equalFold(it->second, word)) {
        // counts goes first, since it->second belongs to the index node that the next line
        // destroys.
        entries.counts.erase(it->second);
        it = entries.byLower.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
    language = entries.counts.empty() ? words.erase(language) : std::next(language);
  }
  if (!removed) return false;
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

result<void> learnedStore::clear() {
  const std::lock_guard lock(mu);
  // Memory is emptied even if the deletion then fails. In that case file.removed() is not reached,
  // so a file that was still unread keeps refusing writes.
  words.clear();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  file.removed();
  return {};
}

nestedCountMap learnedStore::snapshot() const {
  const std::lock_guard lock(mu);
  return snapshotLocked();
}

nestedCountMap learnedStore::snapshotLocked() const {
  nestedCountMap copy;
  for (const auto& [key, entries] : words) copy.emplace(key, entries.counts);
  return copy;
}

namespace {

// The words a store keeps of newWords: valid words with a positive count, capped.
nestedCountMap keptWords(const nestedCountMap& newWords) {
  nestedCountMap kept;
  for (const auto& [key, inner] : newWords) {
    for (const auto& [word, count] : inner) {
      if (count <= 0 || !validWord(word)) continue;
      // kept[key] is created only once a word passes, so a language with no valid words leaves no
      // empty entry. A count of 2500000 is stored as 1000000.
      kept[key].emplace(word, std::min(count, learnedCountCap));
    }
  }
  return kept;
}

}  // namespace

result<void> learnedStore::replace(const nestedCountMap& newWords) {
  // Built before the lock is taken, since it depends on the argument alone and would only lengthen
  // the hold on mu.
  dictionary built = buildDictionary(keptWords(newWords));
  const std::lock_guard lock(mu);
  // Needed although words is replaced next: reading the file, or moving it aside, lifts the unread
  // state that would make saveLocked refuse. If the file stays unread, the new words are in memory
  // but the write fails.
  catchUpLocked();
  words = std::move(built);
  return saveLocked();
}

result<void> learnedStore::merge(const std::function<void(nestedCountMap& words)>& mergeInto) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  nestedCountMap merged = snapshotLocked();
  // Runs with mu held, so mergeInto must not call this store's locking methods. It edits a copy,
  // so words is unchanged if it throws.
  mergeInto(merged);
  words = buildDictionary(keptWords(merged));
  return saveLocked();
}

void learnedStore::forget() {
  const std::lock_guard lock(mu);
  words.clear();
  // Clears the unread state; otherwise the next change could read the old file back in through
  // catchUpLocked, or have its write refused.
  file.removed();
}

}  // namespace qiro
