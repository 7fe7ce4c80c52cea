#pragma once

// What the fuzz targets share: a check that stops the run with a message, a private scratch
// directory, and the fixed keys of the encrypted-file targets.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/base/log.h"

namespace qiro::fuzz {

// Stops the run, so that libFuzzer keeps the input, when a property that must hold fails.
#define FUZZ_CHECK(condition, message)                                                      \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #condition, \
                   std::string(message).c_str());                                           \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Two 32-byte keys: the one the files are sealed with, and a wrong one.
inline constexpr std::string_view fixedKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view otherKey = "fedcba9876543210fedcba9876543210";

inline void clearScratchDirectory();

// A directory of this process's own, created at first use: below QIRO_FUZZ_TMPDIR when set,
// else in /dev/shm, where the stores' fsyncs cost nothing, else in /tmp. The stores log every
// file they cannot read; the log goes to /dev/null so the fuzzer's output stays readable.
inline const std::string& scratchDirectory() {
  static const std::string directory = [] {
    const char* chosen = std::getenv("QIRO_FUZZ_TMPDIR");
    std::string base = chosen != nullptr && *chosen != '\0' ? chosen : "/tmp";
    if (chosen == nullptr && access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string pattern = base + "/qiro-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    setLogDescriptor(devNull);
    return pattern;
  }();
  // Registered after directory is made, so it runs before directory is destroyed.
  static const bool removedAtExit = [] {
    std::atexit([] {
      clearScratchDirectory();
      rmdir(directory.c_str());
    });
    return true;
  }();
  (void)removedAtExit;
  return directory;
}

// Deletes every file in the scratch directory (the stores move unreadable files aside there).
inline void clearScratchDirectory() {
  const std::string& directory = scratchDirectory();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unlink((directory + "/" + std::string(name)).c_str());
  }
  closedir(dir);
}

// Replaces the file name in the scratch directory with data (mode 0600).
inline std::string writeScratchFile(std::string_view name, std::string_view data) {
  const std::string path = scratchDirectory() + "/" + std::string(name);
  FILE* file = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr, path);
  FUZZ_CHECK(data.empty() || std::fwrite(data.data(), 1, data.size(), file) == data.size(), path);
  FUZZ_CHECK(std::fclose(file) == 0, path);
  return path;
}

}  // namespace qiro::fuzz

#include <memory>

#include "helper/storage/secure_file_codec.h"

namespace qiro::fuzz {

// How a learned-data file reaches a store: its bytes read without a key, the bytes sealed with
// the key the store's codec holds, or the bytes as they are while the codec holds a key (plain
// data found after encryption was turned on, or a damaged encrypted file).
enum class storedForm { plainWithoutKey, sealedWithKey, rawWithKey };
inline constexpr storedForm storedForms[] = {storedForm::plainWithoutKey, storedForm::sealedWithKey,
                                             storedForm::rawWithKey};

// Writes bytes as fileName in the scratch directory in the given form and sets codec's key to
// match; the path of the file.
inline std::string storeFile(std::string_view fileName, std::string_view bytes, storedForm form,
                             secureFileCodec& codec) {
  clearScratchDirectory();
  const std::string path = scratchDirectory() + "/" + std::string(fileName);
  if (form == storedForm::plainWithoutKey) return writeScratchFile(fileName, bytes);
  FUZZ_CHECK(codec.setKey(fixedKey).has_value(), "setKey");
  if (form == storedForm::rawWithKey) return writeScratchFile(fileName, bytes);
  auto sealed = sealStateFile(fixedKey, "0123456789ab", path, bytes);
  FUZZ_CHECK(sealed.has_value(), sealed.error().message());
  return writeScratchFile(fileName, *sealed);
}

// Loads bytes into a learned store in every form, runs exercise on it, and checks that the data
// it holds survives a write and a fresh load unchanged; a store whose file is still unread
// (locked, or refused) must refuse to write.
//   open(path, codec) -> std::unique_ptr<Store>; snapshot(Store&) -> a comparable value.
template <class Open, class Snapshot, class Exercise>
void checkLearnedFile(std::string_view fileName, std::string_view bytes, Open open, Snapshot snapshot,
                      Exercise exercise) {
  for (const storedForm form : storedForms) {
    secureFileCodec codec;
    const std::string path = storeFile(fileName, bytes, form, codec);
    auto store = open(path, codec);
    exercise(*store);
    const auto before = snapshot(*store);
    if (!store->fileLoaded()) {
      FUZZ_CHECK(!store->persist().has_value(), "a store wrote over a file it has not read");
      continue;
    }
    auto written = store->persist();
    FUZZ_CHECK(written.has_value(), written.error().message());
    auto again = open(path, codec);
    FUZZ_CHECK(again->fileLoaded(), "a file the store wrote does not load");
    FUZZ_CHECK(snapshot(*again) == before, "the data changed through a write and a load");
  }
}

}  // namespace qiro::fuzz
