// Content pack archives: any file is unpacked or refused by both the tar.gz and the ZIP reader,
// and whatever happens, nothing is created outside the target directory (not even through a link
// planted in it), only regular files and directories appear, and an archive that is accepted
// unpacked exactly the declared number of bytes.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/context.h"
#include "helper/base/files.h"
#include "helper/content/content_extract.h"

namespace {

// Unpacks each input with two extractors in turn, each time in a freshly built box directory, and
// then inspects what is left there. This constant is both the size given to the extractor and the
// sum the unpacked files must reach: files of 40 and 24 bytes pass, while an accepted archive that
// leaves 63 bytes fails.
constexpr int64_t declaredBytes = 64;

struct treeSummary {
  int64_t fileBytes = 0;
  bool onlyFilesAndDirectories = true;
};

// Walks dir without following links.
void summarise(const std::string& dir, treeSummary& summary) {
  DIR* d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr, dir);
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + std::string(name);
    // lstat describes a link itself, so a link lands in the last branch below instead of being
    // entered or counted as its target. The totals add up across the recursion, so the caller must
    // pass in a fresh summary.
    struct stat st {};
    FUZZ_CHECK(lstat(path.c_str(), &st) == 0, path);
    if (S_ISDIR(st.st_mode)) {
      summarise(path, summary);
    } else if (S_ISREG(st.st_mode)) {
      summary.fileBytes += st.st_size;
    } else {
      summary.onlyFilesAndDirectories = false;
    }
  }
  closedir(d);
}

// The names directly in dir, "." and ".." left out.
std::string namesIn(const std::string& dir) {
  std::string names;
  DIR* d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr, dir);
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.append(name).append("\n");
  }
  closedir(d);
  return names;
}

using extractor = std::function<qiro::result<void>(const std::string&, const std::string&, int64_t,
                                                   const qiro::context&)>;

void checkExtraction(const std::string& archive, const extractor& extract) {
  const std::string box = qiro::fuzz::scratchDirectory() + "/box";
  const std::string target = box + "/target";
  const std::string outside = box + "/outside";
  // Leftovers of an earlier run must go first, since mkdir and symlink fail on names that already
  // exist.
  FUZZ_CHECK(qiro::removeAll(box).has_value(), box);
  FUZZ_CHECK(mkdir(box.c_str(), 0700) == 0 && mkdir(target.c_str(), 0700) == 0 && mkdir(outside.c_str(), 0700) == 0,
             box);
  // An entry such as planted/x would end up in outside if the extractor followed this link.
  FUZZ_CHECK(symlink(outside.c_str(), (target + "/planted").c_str()) == 0, target);

  auto unpacked = extract(archive, target, declaredBytes, qiro::context::background());
  // A refusal does not end the checks: a partly unpacked archive must also have stayed inside
  // target.
  if (!unpacked) FUZZ_CHECK(!unpacked.error().message().empty(), "an error without a message");

  FUZZ_CHECK(namesIn(outside).empty(), "written through the planted link: " + namesIn(outside));
  const std::string besideTarget = namesIn(box);
  // readdir gives no fixed order, so both orders of the two names are accepted.
  FUZZ_CHECK(besideTarget == "target\noutside\n" || besideTarget == "outside\ntarget\n",
             "written beside the target: " + besideTarget);
  // The link has to be removed before summarise runs, which would otherwise report it as neither
  // file nor directory.
  FUZZ_CHECK(unlink((target + "/planted").c_str()) == 0, "the planted link was replaced");
  treeSummary summary;
  summarise(target, summary);
  FUZZ_CHECK(summary.onlyFilesAndDirectories, "a link or special file was created");
  if (unpacked) FUZZ_CHECK(summary.fileBytes == declaredBytes, std::to_string(summary.fileBytes));
  FUZZ_CHECK(qiro::removeAll(box).has_value(), box);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Programs start in the "C" locale; this makes locale-dependent character conversion use UTF-8
  // before the first input runs.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string archive =
      qiro::fuzz::writeScratchFile("pack.part", std::string_view(reinterpret_cast<const char*>(data), size));
  checkExtraction(archive, qiro::extractContentArchive);
  checkExtraction(archive, qiro::extractContentZIP);
  return 0;
}
