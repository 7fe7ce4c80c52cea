// The URL history file: any bytes load (or are refused, moved aside or kept locked) without a
// crash, suggestions and listings work on whatever loaded, every loaded host is one the history
// would record, and what loaded survives a write and a load.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/learned/url_history_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::fuzz::checkLearnedFile(
      "url-history.json", std::string_view(reinterpret_cast<const char*>(data), size),
      [](const std::string& path, qiro::secureFileCodec& codec) {
        return std::make_unique<qiro::urlHistoryStore>(path, codec, [] { return int64_t{1700000000}; });
      },
      [](const qiro::urlHistoryStore& store) { return store.snapshot(); },
      [](qiro::urlHistoryStore& store) {
        (void)store.suggest("e", 20);
        (void)store.list();
        for (const auto& [key, entry] : store.snapshot()) {
          auto normalized = qiro::normalizeURLHistoryValue(entry.text);
          FUZZ_CHECK(normalized && normalized->key == key, key);
          FUZZ_CHECK(entry.count > 0, key);
        }
      });
  return 0;
}
