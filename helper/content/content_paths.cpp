/*
 * Picks the content root from the environment, refuses relative paths that are not already clean,
 * and checks that a path leads to a directory or regular file, keeping no state between calls.
 */
#include "helper/content/content_paths.h"

#include <cstdlib>
#include <sys/stat.h>

#include "helper/base/files.h"
#include "helper/base/unicode.h"

namespace qiro {

std::string processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return value == nullptr ? std::string() : std::string(value);
}

std::string optionalContentRoot(const environmentReader& getenv) {
  const std::string configured = getenv("QIRO_CONTENT_ROOT");
  // root only views the characters of configured, which therefore has to be a named variable that
  // outlives it.
  if (const std::string_view root = trimSpace(configured); !root.empty()) return cleanPath(root);
  const std::string home = getenv("HOME");
  if (home.empty()) return {};
  return joinPath(home, ".local/share/qiro-keyboard-sailfish/content");
}

result<std::string> safeContentRelativePath(std::string_view p) {
  std::string trimmed(trimSpace(p));
  for (char& c : trimmed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = cleanPath(trimmed);
  // Comparing with the cleaned text refuses a path where cleaning would have changed it: "a//b"
  // cleans to "a/b", which differs.
  if (trimmed.empty() || cleaned == "." || cleaned != trimmed || cleaned.starts_with('/') || cleaned == ".." ||
      cleaned.starts_with("../")) {
    return fail("unsafe relative path");
  }
  return cleaned;
}

bool pathAvailable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace qiro
