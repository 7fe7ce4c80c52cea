#include "helper/android/process_identification.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "helper/base/built_in_pattern.h"
#include "helper/base/files.h"
#include "helper/base/unicode.h"

namespace qiro {
namespace {

// Compared with names already reduced to their last path element and lower-cased, so entries must
// be bare lower-case names. Rejecting a wrapper lets the search go on to the program it launches.
constexpr std::array<std::string_view, 6> wrapperPrograms = {
    "invoker", "firejail", "sailjail", "booster-browser", "booster-generic", "booster-silica-qt5",
};

constexpr std::array<std::string_view, 14> firefoxPackages = {
    "org.mozilla.klar",
    "org.mozilla.klar.beta",
    "org.mozilla.fenix",
    "org.mozilla.fenix.nightly",
    "org.mozilla.focus",
    "org.mozilla.focus.beta",
    "org.mozilla.firefox",
    "org.mozilla.firefox_beta",
    "org.mozilla.fennec_fdroid",
    "us.spotco.fennec_dos",
    "org.torproject.torbrowser",
    "org.torproject.torbrowser_alpha",
    "net.waterfox.android.release",
    "io.github.forkmaintainers.iceraven",
};

// The few /proc files are named, never built from outside text.
std::string procPath(const std::string& procRoot, int32_t pid, std::string_view name) {
  return procRoot + "/" + std::to_string(pid) + "/" + std::string(name);
}

// At most limit bytes of a file; nullopt when it cannot be read. When the file is longer, the
// text after the last NUL of what was read is dropped: it is an argument cut in two.
std::optional<std::string> readProcFile(const std::string& path, size_t limit = maxProcFileRead) {
  const int fd = openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  fileDescriptor owned(fd);
  auto data = readUpTo(fd, limit + 1, path);
  if (!data) return std::nullopt;
  if (data->size() > limit) {
    data->resize(limit);
    const size_t lastNul = data->rfind('\0');
    data->resize(lastNul == std::string::npos ? 0 : lastNul + 1);
  }
  return std::move(*data);
}

// The target of a symbolic link such as /proc/<pid>/exe; nullopt when it cannot be read or does
// not fit a path buffer.
std::optional<std::string> readProcLink(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target silently and adds no NUL, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<size_t>(n));
}

// The real user id from a status file: the first field of the first "Uid:" line.
std::optional<int64_t> realUserID(std::string_view status) {
  size_t start = 0;
  while (start < status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    if (line.starts_with("Uid:")) {
      std::string_view rest = line.substr(4);
      const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
      size_t from = 0;
      while (from < rest.size() && isBlank(rest[from])) ++from;
      size_t to = from;
      while (to < rest.size() && !isBlank(rest[to])) ++to;
      const std::string_view field = rest.substr(from, to - from);
      if (field.empty()) return std::nullopt;
      int64_t value = 0;
      const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
      // The number must use up the whole field: "5000x0" stops parsing at the x and gives nullopt,
      // not 5000.
      if (parsed.ec != std::errc() || parsed.ptr != field.data() + field.size()) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

const RE2& androidPackageNamePattern() {
  // The static is initialised on the first call, safely across threads, and the same object serves
  // later calls.
  static const RE2 pattern(R"(^[a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+$)", builtInPatternOptions());
  return checkedBuiltInPattern(pattern);
}

const RE2& nativeApplicationIDPattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9._-]+$", builtInPatternOptions());
  return checkedBuiltInPattern(pattern);
}

void compileProcessPatterns() {
  androidPackageNamePattern();
  nativeApplicationIDPattern();
}

bool androidProcessMarker(std::string_view text) {
  const std::string lower = goToLower(trimSpace(text));
  return lower.starts_with("/system/") || lower.find("/appsupport/") != std::string::npos ||
         lower.find("apkd-bridge") != std::string::npos || lower.find("aliendalvik") != std::string::npos ||
         lower.find("surfaceflinger") != std::string::npos;
}

bool processLooksAndroid(int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return false;
  if (auto exe = readProcLink(procPath(procRoot, pid, "exe")); exe && androidProcessMarker(*exe)) return true;
  for (std::string_view name : {"comm", "cmdline"}) {
    auto text = readProcFile(procPath(procRoot, pid, name), name == "cmdline" ? maxCommandLineRead : maxProcFileRead);
    if (!text) continue;
    std::replace(text->begin(), text->end(), '\0', ' ');
    if (androidProcessMarker(*text)) return true;
  }
  if (auto status = readProcFile(procPath(procRoot, pid, "status"))) {
    const auto uid = realUserID(*status);
    return uid && *uid >= 500000 && *uid < 600000;
  }
  return false;
}

std::string normalizedProcessApplicationCandidate(std::string_view text, bool android) {
  std::string name = goToLower(baseName(trimSpace(text)));
  if (name.ends_with(".desktop")) name.resize(name.size() - std::string_view(".desktop").size());
  if (android) {
    // "com.example.app:remote" becomes "com.example.app"; ":remote" becomes empty, which the
    // pattern below refuses because it needs a letter first.
    if (const size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    if (name.size() > maxApplicationIDLength || !RE2::FullMatch(name, androidPackageNamePattern())) return "";
    return name;
  }
  if (name.empty() || name.starts_with('-')) return "";
  if (std::find(wrapperPrograms.begin(), wrapperPrograms.end(), name) != wrapperPrograms.end()) return "";
  if (name.size() > maxApplicationIDLength || !RE2::FullMatch(name, nativeApplicationIDPattern())) return "";
  return name;
}

std::string processApplicationID(int32_t pid, const std::string& procRoot) {
  if (pid <= 0) return "";
  const bool android = processLooksAndroid(pid, procRoot);
  if (auto cmdline = readProcFile(procPath(procRoot, pid, "cmdline"), maxCommandLineRead)) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      const size_t nul = rest.find('\0');
      const std::string_view argument = rest.substr(0, nul);
      if (auto candidate = normalizedProcessApplicationCandidate(argument, android); !candidate.empty()) {
        return candidate;
      }
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  if (auto comm = readProcFile(procPath(procRoot, pid, "comm"))) {
    if (auto candidate = normalizedProcessApplicationCandidate(*comm, android); !candidate.empty()) return candidate;
  }
  if (auto exe = readProcLink(procPath(procRoot, pid, "exe"))) {
    return normalizedProcessApplicationCandidate(*exe, android);
  }
  return "";
}

bool androidFirefoxPackage(std::string_view package) {
  const std::string name = goToLower(trimSpace(package));
  return std::find(firefoxPackages.begin(), firefoxPackages.end(), name) != firefoxPackages.end();
}

}  // namespace qiro
