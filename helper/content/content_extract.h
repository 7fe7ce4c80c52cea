#pragma once

// Unpacking of downloaded content packs. Only regular files and directories are created, each
// strictly below the target directory: every name must already be a clean relative path, the
// tree is walked through directory descriptors without following links, no file is ever
// overwritten, and the unpacked bytes must add up exactly to the pack's declared installed size.
// Entries are streamed through one fixed buffer; neither an entry nor the archive is held whole.
//
// Non-ASCII names need LC_CTYPE set to a UTF-8 locale ("C.UTF-8") before the first call.

#include <cstdint>
#include <string>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

// Unpacks a gzip-compressed tar archive (PAX and GNU long names read as names, not entries) below
// targetDirectory, entry by entry.
result<void> extractContentArchive(const std::string& archivePath, const std::string& targetDirectory,
                                   int64_t installedBytes, const context& cancel);
// Unpacks a ZIP archive through its central directory below targetDirectory.
result<void> extractContentZIP(const std::string& archivePath, const std::string& targetDirectory,
                               int64_t installedBytes, const context& cancel);

}  // namespace qiro
