// The credential match index file: any bytes load (or leave the index empty) without a crash;
// counts and totals are answered from whatever loaded, and loading the same file again gives
// the same answers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/base/json_decode.h"
#include "helper/vault/credential_match_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const qiro::fuzz::storedForm form : qiro::fuzz::storedForms) {
    qiro::secureFileCodec codec;
    const std::string path = qiro::fuzz::storeFile("credential-match-index.json", bytes, form, codec);
    qiro::credentialMatchIndex index(path, codec);
    const int64_t total = index.total();
    // Ask for every origin the document names, as it is written.
    std::vector<std::string> origins;
    if (auto document = qiro::parseJSONDocument(bytes);
        document && document->root().type() == qiro::jsonDocument::kind::object) {
      document->root().forEach([&](const qiro::jsonDocument::value& member) { origins.emplace_back(member.key()); });
    }
    std::vector<int64_t> counts;
    for (const std::string& origin : origins) counts.push_back(index.count(origin));
    (void)index.count("https://example.com");

    if (!index.reload()) continue;
    FUZZ_CHECK(index.total() == total, "the total changed on reloading the same file");
    for (size_t i = 0; i < origins.size(); ++i) {
      FUZZ_CHECK(index.count(origins[i]) == counts[i], origins[i]);
    }
  }
  return 0;
}
