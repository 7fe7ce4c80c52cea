#pragma once

// The content manifest: the packs that can be installed, with their download sources, sizes,
// checksums and the one path each occupies under the content root.

#include <cstdint>
#include <string>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

// One content pack as the manifest lists it.
struct contentItem {
  std::string id;
  std::string kind;  // "dictionary", "swipe", "prediction", "voice", "composition", ...
  std::string name;
  std::string version;
  std::string archive;      // file name of the download
  std::string downloadURL;  // "url"
  std::string fallbackURL;  // "fallbackUrl"
  bool rawFile = false;     // the download is the installed file itself
  std::string archiveFormat;  // "" (tar.gz) or "zip"
  std::string sha256;
  int64_t downloadBytes = 0;
  int64_t installedBytes = 0;
  std::vector<std::string> paths;  // exactly one clean relative path after loading
};

struct contentManifest {
  int64_t formatVersion = 0;
  std::string contentVersion;
  std::string baseURL;  // "baseUrl"
  std::vector<contentItem> items;
};

// Reads and validates the manifest at path. The first rule an item breaks decides the error:
// "unsupported content manifest format %d", "invalid or duplicate content id %q",
// "incomplete content item %q", "invalid checksum for %q", "invalid path for %q: %w",
// "invalid archive name for %q", "raw content size differs for %q",
// "invalid archive format for %q", "invalid download URL for %q". Read and JSON errors come back
// as they are. Each item's path is stored in its clean form.
result<contentManifest> loadContentManifest(const std::string& path);

}  // namespace qiro
