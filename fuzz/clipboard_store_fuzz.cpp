// The clipboard history file: any bytes load (or are refused, moved aside or kept locked)
// without a crash at a fixed time and boot, the live entries list without any that has expired, and the listing survives a
// write and a load.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/aids/clipboard_store.h"

namespace {

constexpr int64_t fixedNow = 1700000000;

qiro::clipboardSources fixedSources() {
  return {.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(fixedNow)); },
          .bootID = [] { return std::string("boot-1"); }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qiro::fuzz::checkLearnedFile(
      qiro::clipboardFileName, std::string_view(reinterpret_cast<const char*>(data), size),
      [](const std::string& path, qiro::secureFileCodec& codec) {
        return std::make_unique<qiro::clipboardStore>(path, codec, fixedSources());
      },
      [](qiro::clipboardStore& store) {
        auto entries = store.list();
        return entries ? *entries : std::vector<qiro::clipboardEntry>{};
      },
      [](qiro::clipboardStore& store) {
        auto entries = store.list();
        if (!entries) return;
        // Nothing listed has expired at this time or belongs to another boot. Only a positive
        // expiry time expires: 0 (and a negative value a damaged file may hold) means no limit.
        for (const qiro::clipboardEntry& entry : *entries) {
          FUZZ_CHECK(entry.pinned || entry.expiresAt <= 0 || entry.expiresAt > fixedNow, entry.id);
          FUZZ_CHECK(entry.pinned || entry.bootID.empty() || entry.bootID == "boot-1", entry.id);
        }
        auto json = qiro::clipboardEntriesJSON(*entries);
        FUZZ_CHECK(json.has_value(), json.error().message());
      });
  return 0;
}
