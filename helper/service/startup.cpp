/*
 * Builds two parts of a starting service, neither of which can stop the start: without a usable
 * key the codec stays locked, and without a loadable manifest the manager is null, which callers
 * must test for.
 */
#include "helper/service/startup.h"

#include <cstdlib>

#include "helper/base/log.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"
#include "helper/content/content_paths.h"
#include "helper/storage/secret_tool_key.h"

namespace qiro {

std::unique_ptr<secureFileCodec> openLearnedCodec() {
  auto codec = std::make_unique<secureFileCodec>(/*requireKeyWrite=*/true);
  if (auto key = secretToolKey("get", "learned")) {
    if (auto installed = codec->setKey(key->view()); !installed) {
      logf("could not initialize learned-data encryption: {}", installed.error().message());
    }
    // The codec keeps its own key, so this copy is emptied even when setKey refused it.
    key->clear();
  }
  return codec;
}

std::unique_ptr<contentManager> openContentManager(const std::string& downloadsDir) {
  const char* fromEnvironment = std::getenv("QIRO_CONTENT_MANIFEST");
  std::string manifest(trimSpace(fromEnvironment != nullptr ? fromEnvironment : ""));
  // A variable holding only blanks counts as unset.
  if (manifest.empty()) manifest = paths().defaultManifest;
  auto manager = newContentManager(optionalContentRoot(), manifest, downloadsDir);
  if (!manager) {
    logf("content manager unavailable: {}", manager.error().message());
    return nullptr;
  }
  return std::move(*manager);
}

}  // namespace qiro
