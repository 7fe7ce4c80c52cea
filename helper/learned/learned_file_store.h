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
  // Replaces the in-memory data with the file's; on failure the data stays as it was (a file
  // that could not be understood is moved aside first, see learned_file_state.h).
  virtual result<void> reload() = 0;
  // Writes the whole in-memory data to the file, under the store's mutex; refused while an
  // existing file has not been read.
  virtual result<void> persist() = 0;
  // Whether the in-memory data stands for the file: read from it, or there was no file. While
  // it does not, the store refuses to write.
  virtual bool fileLoaded() const = 0;
};

}  // namespace qiro
