// The personal dictionary file: any bytes load (or are refused, moved aside or kept locked)
// without a crash, lookups work on whatever loaded, and what loaded survives a write and a load.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/learned/learned_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::fuzz::checkLearnedFile(
      "learned-words.json", std::string_view(reinterpret_cast<const char*>(data), size),
      [](const std::string& path, qiro::secureFileCodec& codec) {
        return std::make_unique<qiro::learnedStore>(path, codec);
      },
      [](const qiro::learnedStore& store) { return store.snapshot(); },
      [](qiro::learnedStore& store) {
        const std::vector<std::string> languages = {"en", "de"};
        (void)store.matchesLanguages(languages, "a", 5, [](std::string_view) { return true; });
        (void)store.containsLanguages(languages, "the", [](std::string_view) { return true; });
        (void)store.list();
      });
  return 0;
}
