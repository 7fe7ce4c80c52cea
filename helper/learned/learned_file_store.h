#pragma once

#include <string>

#include "helper/base/error.h"

namespace qiro {

// A store of learned data that keeps its whole state in one file written through the
// learned-data codec. The encryption lifecycle reloads and rewrites these stores in file order.
class learnedFileStore {
 public:
  virtual ~learnedFileStore() = default;
  // The store's file.
  virtual const std::string& filePath() const = 0;
  // Replaces the in-memory data with the file's; on failure the data stays as it was.
  virtual result<void> reload() = 0;
  // Writes the whole in-memory data to the file, under the store's mutex.
  virtual result<void> persist() = 0;
};

}  // namespace qiro
