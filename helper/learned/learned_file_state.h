#pragma once

// How a learned store reads its file, and whether its memory may be written over that file.
//
// A store may replace its file only with memory that stands for it: memory read from the file,
// or any memory when there is no file. While an existing file has not been read (it is
// encrypted and no key is held yet, or reading it failed), every write is refused with the
// error that kept it unread, so near-empty memory never lands over intact data. A file that can
// be read but not understood (cut short, not JSON, not the store's document, failing
// authentication although the key is held) is moved aside under an ".unreadable-<UTC time>" name
// with one log line; the store then goes on with what it has, and its file is free again.
//
// The store's own mutex guards this state: every member is called with it held.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

class learnedFileState {
 public:
  // Parses the plain document and installs the store's data from it; on an error nothing is
  // installed.
  using installFunction = std::function<result<void>(std::string_view plain)>;

  // description names the data in log lines ("personal dictionary").
  learnedFileState(std::string path, std::string description, const secureFileCodec& codec);

  const std::string& path() const { return path_; }

  // Reads the file into memory through install. A missing file installs nothing and returns
  // the notExist error; memory may then be written. A locked or unreadable file, or a failed
  // read, returns its error and memory stays as it was; a file that could not be understood is
  // moved aside first.
  result<void> load(const installFunction& install);

  // load at the store's creation, logging "ignoring invalid <description>: %v" for a failure
  // other than a missing file (a file moved aside also has a line of its own saying where).
  void loadAtStart(const installFunction& install);

  // Before a change: when an existing file is still unread, tries to read it now (the key may
  // have arrived since), so that the change applies to the file's data and not to memory from
  // before. Quiet; a locked file is not read again until a key is held.
  void catchUp(const installFunction& install);

  // Before a write: nothing when memory stands for the file, else the error that kept the file
  // unread ("secure storage is locked" while the key is missing).
  result<void> writable() const;

  // Whether memory stands for the file.
  bool current() const { return !unread_.has_value(); }

  // The file was deleted on purpose: memory stands for it again.
  void removed() { unread_.reset(); }

 private:
  const std::string path_;
  const std::string description_;
  const secureFileCodec& codec_;
  // Why an existing file is not in memory; empty when memory stands for the file.
  std::optional<error> unread_;
  // The file was found encrypted while no key was held.
  bool locked_ = false;
};

}  // namespace qiro
