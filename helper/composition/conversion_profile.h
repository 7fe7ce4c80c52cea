#pragma once

// The learning profile of a conversion worker: a private directory in memory-backed storage that
// the worker reads and writes during a session, and the one encrypted file that keeps the learned
// files between sessions. The file's plaintext is a JSON object mapping each profile file's
// relative path to its content in standard Base64, keys sorted.

#include <cstddef>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/base/files.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// Total size of the file contents of one profile, and of one file.
inline constexpr size_t maxConversionProfileBytes = 33554432;
// Decrypted profile text read back.
inline constexpr size_t maxConversionProfileText = 67108864;

// A session's private directory and the descriptor that holds an exclusive flock on it for as
// long as the session uses it: a directory nobody holds is left over from a process that ended.
struct conversionRuntime {
  std::string path;
  fileDescriptor lock;
};

// Creates qiro-conversion-XXXXXX (mode 0700) under memoryRoot ("/dev/shm" in the service),
// locked.
result<conversionRuntime> conversionRuntimeDirectory(const std::string& memoryRoot = "/dev/shm");

// Removes, with everything below them, the qiro-conversion-* directories under memoryRoot that
// belong to this user and that no session holds: what sessions of processes that were killed
// left behind (their learned files in plain text among them). Failures are logged.
void removeStaleConversionDirectories(const std::string& memoryRoot = "/dev/shm");

// Whether a path relative to the private directory ("/" separators) is learning worth keeping:
// a canonical path inside the directory, not below build/, not a configuration (.yaml) or lock
// file (.lock, LOCK).
bool conversionProfileFile(std::string_view relativePath);

// Fills privateDirectory with the files of the encrypted profile; a missing profile restores
// nothing. Needs a codec holding a key.
result<void> restoreConversionProfile(const secureFileCodec& codec, const std::string& profilePath,
                                      const std::string& privateDirectory);

// Collects the profile files of privateDirectory into the encrypted profile. On any failure the
// previous profile stays as it was. Needs a codec holding a key.
result<void> saveConversionProfile(const secureFileCodec& codec, const std::string& profilePath,
                                   const std::string& privateDirectory);

}  // namespace qiro
