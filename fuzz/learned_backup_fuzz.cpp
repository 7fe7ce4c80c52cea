// The decrypted learned-data backup: any bytes decode to a backup or are refused without a
// crash; a decoded backup comes out of its own encoding unchanged; merging it never lowers a
// count of the data it is merged into.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/learned/learned_backup.h"

namespace {

using qiro::nestedCountMap;

// Every count of current is still there in merged, at least as high.
bool noCountLowered(const nestedCountMap& current, const nestedCountMap& merged) {
  for (const auto& [outer, inner] : current) {
    const auto found = merged.find(outer);
    if (found == merged.end()) return false;
    for (const auto& [key, count] : inner) {
      const auto entry = found->second.find(key);
      if (entry == found->second.end() || entry->second < count) return false;
    }
  }
  return true;
}

// Every count merged in from a backup of the history lies between 1 and the cap.
bool importedWithinCap(const nestedCountMap& current, const nestedCountMap& merged) {
  for (const auto& [outer, inner] : merged) {
    for (const auto& [key, count] : inner) {
      const auto known = current.find(outer);
      if (known != current.end() && known->second.contains(key)) continue;
      if (count < 1 || count > qiro::learnedCountCap) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view plain(reinterpret_cast<const char*>(data), size);
  auto backup = qiro::decodeUserBackup(plain);
  if (!backup) return 0;
  FUZZ_CHECK(backup->version == 1, "a backup of another version was taken");

  auto encoded = qiro::encodeUserBackup(*backup);
  FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  auto again = qiro::decodeUserBackup(encoded->view());
  FUZZ_CHECK(again.has_value(), "an encoded backup does not decode");
  FUZZ_CHECK(again->words == backup->words, "words changed through encoding");
  FUZZ_CHECK(again->history == backup->history, "history changed through encoding");
  FUZZ_CHECK(again->urls == backup->urls, "URLs changed through encoding");

  const nestedCountMap words = {{"EN", {{"hello", 3}, {"world", qiro::learnedCountCap}}}};
  qiro::historyData history;
  history.bigrams = {{"good", {{"morning", 4}}}};
  history.suppressed = {{"oops", true}};
  const qiro::urlHistoryMap urls = {{"example.com", {"example.com", 2, 100}}};

  FUZZ_CHECK(noCountLowered(words, qiro::mergeWords(words, backup->words)), "a word count went down");
  const qiro::historyData merged = qiro::mergeHistory(history, backup->history);
  FUZZ_CHECK(noCountLowered(history.bigrams, merged.bigrams), "a bigram count went down");
  FUZZ_CHECK(importedWithinCap(history.bigrams, merged.bigrams) &&
                 importedWithinCap({}, merged.languageWords) && importedWithinCap({}, merged.swipeCorrections),
             "an imported history count is outside 1..cap");
  FUZZ_CHECK(merged.suppressed.contains("oops"), "a suppressed word came back");
  const qiro::urlHistoryMap mergedURLs = qiro::mergeURLHistory(urls, backup->urls);
  const auto kept = mergedURLs.find("example.com");
  FUZZ_CHECK(kept != mergedURLs.end() && kept->second.count >= 2 && kept->second.lastUsed >= 100,
             "a URL lost uses");
  for (const auto& [key, entry] : mergedURLs) {
    FUZZ_CHECK(entry.count >= 1 && entry.count <= qiro::urlHistoryCountCap, "a URL count outside 1..cap");
  }
  qiro::wipeUserBackup(*backup);
  qiro::wipeUserBackup(*again);
  return 0;
}
