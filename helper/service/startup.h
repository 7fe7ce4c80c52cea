#pragma once

#include <memory>

#include "helper/content/content_manager.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// The learned-data codec of a starting service: it refuses unencrypted writes and holds the
// device key store's "learned" key when the key store hands one out. A key store that fails is
// normal (no key yet, or locked) and is not logged; the data stays locked until unlocked.
std::unique_ptr<secureFileCodec> openLearnedCodec();

// The content manager over the content root, the manifest named by QIRO_CONTENT_MANIFEST (trimmed)
// or the packaged default, and the downloads folder; null, with "content manager unavailable: %v"
// logged, when the manifest cannot be loaded.
std::unique_ptr<contentManager> openContentManager(const std::string& downloadsDir);

}  // namespace qiro
