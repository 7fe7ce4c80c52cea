// The prediction history file: any bytes load (or are refused, moved aside or kept locked)
// without a crash, the bonuses work on whatever loaded, and what loaded survives a write and a
// load.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/learned/history_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::fuzz::checkLearnedFile(
      "prediction-history.json", std::string_view(reinterpret_cast<const char*>(data), size),
      [](const std::string& path, qiro::secureFileCodec& codec) {
        return std::make_unique<qiro::historyStore>(path, codec);
      },
      [](const qiro::historyStore& store) { return store.snapshot(); },
      [](qiro::historyStore& store) {
        const std::vector<std::string> languages = {"en", "de"};
        const qiro::historyData loaded = store.snapshot();
        // Ask about the words the file holds, so the bonus arithmetic meets its counts.
        for (const auto& [previous, followers] : loaded.bigrams) {
          for (const auto& [word, count] : followers) {
            (void)store.bigramBonus(previous, word);
            (void)store.phraseBonus(previous, word + " " + previous);
          }
          (void)store.nextLanguages(previous, languages, 5);
        }
        for (const auto& [word, counts] : loaded.languageWords) {
          (void)store.languageBonus(word, "en");
          (void)store.dominantLanguage(word, languages);
          (void)store.wordAllowedInLanguages(word, languages);
          (void)store.isSuppressed(word);
        }
        for (const auto& [key, chosen] : loaded.swipeCorrections) {
          for (const auto& [word, count] : chosen) (void)store.swipeCorrectionBonus("en", key, word);
        }
      });
  return 0;
}
