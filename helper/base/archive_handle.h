#pragma once

// A libarchive read handle that frees itself, and the error text of a handle. Header-only: the
// code that reads archives links libarchive.

#include <archive.h>

#include <memory>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/base/files.h"

namespace qiro {

struct archiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using archiveReader = std::unique_ptr<struct archive, archiveFree>;

// The handle's own message, else its errno's text, else fallback.
inline error archiveError(struct archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  if (text != nullptr && *text != '\0') return error(text);
  const int err = archive_errno(a);
  return error(err > 0 ? errnoText(err) : std::string(fallback));
}

}  // namespace qiro
