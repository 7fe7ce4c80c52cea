// The encrypted learning profile of the conversion workers: any decrypted text restores (or is
// refused) without a crash, writes only profile files inside the private directory, and what
// restores saves and restores again to the same files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/files.h"
#include "helper/composition/conversion_profile.h"
#include "helper/storage/secure_file_codec.h"

namespace {

namespace fs = std::filesystem;

// Every file below directory, by relative path, with its content; a non-file or a name that is not
// a profile file stops the run.
std::map<std::string, std::string> profileFiles(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    FUZZ_CHECK(!entry.is_symlink(), "a link was written: " + entry.path().string());
    if (entry.is_directory()) continue;
    const std::string relative = fs::relative(entry.path(), directory).string();
    FUZZ_CHECK(entry.is_regular_file() && qiro::conversionProfileFile(relative), relative);
    auto content = qiro::readFile(entry.path().string());
    FUZZ_CHECK(content.has_value(), relative);
    files.emplace(relative, std::move(*content));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string scratch = qiro::fuzz::scratchDirectory();
  static qiro::secureFileCodec codec;
  static const bool keyed = codec.setKey(qiro::fuzz::fixedKey).has_value();
  FUZZ_CHECK(keyed, "the fixed key is refused");

  const std::string profile = scratch + "/rime-history.enc";
  const std::string again = scratch + "/again.enc";
  FUZZ_CHECK(codec.writeFile(profile, std::string_view(reinterpret_cast<const char*>(data), size)).has_value(),
             "cannot seal the profile");
  auto first = qiro::conversionRuntimeDirectory(scratch);
  auto second = qiro::conversionRuntimeDirectory(scratch);
  FUZZ_CHECK(first.has_value() && second.has_value(), "cannot make the private directories");

  if (qiro::restoreConversionProfile(codec, profile, first->path)) {
    const auto restored = profileFiles(first->path);
    FUZZ_CHECK(qiro::saveConversionProfile(codec, again, first->path).has_value(), "a restored profile must save");
    FUZZ_CHECK(qiro::restoreConversionProfile(codec, again, second->path).has_value(),
               "a saved profile must restore");
    FUZZ_CHECK(profileFiles(second->path) == restored, "the files changed on the way");
  } else {
    (void)profileFiles(first->path);  // what a refused profile left is still only profile files
  }
  // Nothing appeared beside the private directories and the two profiles.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch)) ++entries;
  FUZZ_CHECK(entries <= 4, "something was written outside the private directory");
  (void)qiro::removeAll(first->path);
  (void)qiro::removeAll(second->path);
  qiro::fuzz::clearScratchDirectory();
  return 0;
}
