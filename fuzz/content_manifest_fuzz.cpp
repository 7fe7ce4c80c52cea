// The content manifest: any file loads or is refused, and a manifest that loads holds only
// items the content manager may act on: distinct ids, a 64-digit checksum, positive sizes, one
// clean relative path, an archive name without a directory and https download addresses.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/url.h"
#include "helper/content/content_manifest.h"
#include "helper/content/content_paths.h"

namespace {

bool httpsAddress(const std::string& text) {
  auto url = qiro::parseURL(text);
  return url && url->scheme == "https" && !url->host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path =
      qiro::fuzz::writeScratchFile("manifest.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto manifest = qiro::loadContentManifest(path);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().message().empty(), "an error without a message");
    return 0;
  }
  FUZZ_CHECK(manifest->formatVersion == 1, "format version");
  std::set<std::string> ids;
  for (const qiro::contentItem& item : manifest->items) {
    FUZZ_CHECK(ids.insert(item.id).second, "duplicate id " + item.id);
    FUZZ_CHECK(!item.id.empty() && !item.name.empty() && !item.version.empty(), item.id);
    FUZZ_CHECK(item.sha256.size() == 64 && item.sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos,
               item.sha256);
    FUZZ_CHECK(item.downloadBytes > 0 && item.installedBytes > 0, item.id);
    FUZZ_CHECK(!item.rawFile || item.downloadBytes == item.installedBytes, item.id);
    FUZZ_CHECK(item.paths.size() == 1, item.id);
    auto clean = qiro::safeContentRelativePath(item.paths[0]);
    FUZZ_CHECK(clean && *clean == item.paths[0], item.paths[0]);
    FUZZ_CHECK(!item.archive.empty() && item.archive.find_first_of("/\\") == std::string::npos, item.archive);
    FUZZ_CHECK(item.archiveFormat.empty() || (item.archiveFormat == "zip" && !item.rawFile), item.archiveFormat);
    for (const std::string* url : {&item.downloadURL, &item.fallbackURL}) {
      FUZZ_CHECK(url->empty() || httpsAddress(*url), *url);
    }
  }
  return 0;
}
