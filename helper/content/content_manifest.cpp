/*
 * Reads the JSON content manifest and turns it into checked pack records. loadContentManifest
 * reads the file, decodes it, tests the format version and then checks the packs in order, sharing
 * one set of seen ids between them. The first failure rejects the whole manifest, so a caller
 * never gets a partly valid one. The checks also replace each pack's path with its normalised
 * form.
 */
#include "helper/content/content_manifest.h"

#include <set>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/content/content_paths.h"
#include "helper/content/content_patterns.h"

namespace qiro {
namespace {

// Only converts types; whether the values make sense is checked afterwards by loadContentManifest.
result<contentManifest> decodeManifest(std::string_view text) {
  auto value = parseJSONDocument(text);
  if (!value) return fail(value.error());
  contentManifest manifest;
  // Unknown keys are ignored, so newer manifests still load.
  recordReader reader("contentManifest");
  reader.field("formatVersion", manifest.formatVersion)
      .field("contentVersion", manifest.contentVersion)
      .field("baseUrl", manifest.baseURL)
      .records<contentItem>("items", "contentItem", manifest.items, [](recordReader& r, contentItem& item) {
        r.field("id", item.id)
            .field("kind", item.kind)
            .field("name", item.name)
            .field("version", item.version)
            .field("archive", item.archive)
            .field("url", item.downloadURL)
            .field("fallbackUrl", item.fallbackURL)
            .field("rawFile", item.rawFile)
            .field("archiveFormat", item.archiveFormat)
            .field("sha256", item.sha256)
            .field("downloadBytes", item.downloadBytes)
            .field("installedBytes", item.installedBytes)
            .field("paths", item.paths);
      });
  if (auto ok = reader.decode(*value); !ok) return fail(ok.error());
  return manifest;
}

// Accepts both letter cases. Empty text passes too, so the caller has to check the length itself.
bool isHexText(std::string_view s) noexcept {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The scheme is compared without regard to case, and a URL that parses but has no host is refused.
bool httpsURL(const std::string& raw) {
  auto url = parseURL(raw);
  return url && equalFold(url->scheme, "https") && !url->host.empty();
}

// The same set must be passed for every pack of a manifest, otherwise duplicates go unnoticed.
result<void> checkItem(contentItem& item, std::set<std::string>& seen) {
  const std::string quoted = goQuote(item.id);
  // The id enters the set only after it fits the pattern; insert reports false in second when an
  // earlier pack already has it.
  if (!RE2::FullMatch(item.id, contentIDPattern()) || !seen.insert(item.id).second) {
    return fail("invalid or duplicate content id " + quoted);
  }
  // Must come before the path check below, which reads paths[0] and relies on there being exactly
  // one path.
  if (item.name.empty() || item.version.empty() || item.archive.empty() || item.sha256.size() != 64 ||
      item.downloadBytes <= 0 || item.installedBytes <= 0 || item.paths.size() != 1) {
    return fail("incomplete content item " + quoted);
  }
  if (!isHexText(item.sha256)) return fail("invalid checksum for " + quoted);
  auto path = safeContentRelativePath(item.paths[0]);
  if (!path) return wrapped(path.error(), "invalid path for " + quoted);
  item.paths[0] = std::move(*path);
  // The name has to stay a single path element, because it is looked up in the downloads folder
  // and appended to the base URL.
  if (item.archive.find_first_of("/\\") != std::string::npos) return fail("invalid archive name for " + quoted);
  // A raw file is not unpacked, so the bytes downloaded are the bytes installed.
  if (item.rawFile && item.downloadBytes != item.installedBytes) {
    return fail("raw content size differs for " + quoted);
  }
  // The format may be empty or zip, and zip contradicts a raw file.
  if (!item.archiveFormat.empty() && (item.archiveFormat != "zip" || item.rawFile)) {
    return fail("invalid archive format for " + quoted);
  }
  for (const std::string* url : {&item.downloadURL, &item.fallbackURL}) {
    if (!url->empty() && !httpsURL(*url)) return fail("invalid download URL for " + quoted);
  }
  return {};
}

}  // namespace

result<contentManifest> loadContentManifest(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto manifest = decodeManifest(*text);
  if (!manifest) return manifest;
  // Tested before the packs, so another format is reported as such and not as a broken item.
  if (manifest->formatVersion != 1) {
    return fail("unsupported content manifest format " + std::to_string(manifest->formatVersion));
  }
  std::set<std::string> seen;
  for (contentItem& item : manifest->items) {
    if (auto ok = checkItem(item, seen); !ok) return fail(ok.error());
  }
  return manifest;
}

}  // namespace qiro
