#pragma once

// Where content lives: the content root, the rule for a pack's relative path, and the checks
// that tell whether an installed path or a model file is there.

#include <functional>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

// Reads one environment variable; an unset variable reads as "". Tests pass their own.
using environmentReader = std::function<std::string(const char* name)>;

// The process environment.
std::string processEnvironment(const char* name);

// The content root: QIRO_CONTENT_ROOT (trimmed, cleaned) when set, else
// $HOME/.local/share/qiro-keyboard-sailfish/content, else "" when the home directory is unknown.
std::string optionalContentRoot(const environmentReader& getenv = processEnvironment);

// p trimmed, with backslashes read as slashes, when it is already a clean relative path that
// stays below its base ("dictionaries/en.dict"); "unsafe relative path" otherwise ("", ".",
// "..", "../x", "/x", "a/./b", "a//b", "a/").
result<std::string> safeContentRelativePath(std::string_view p);

// Whether path (links followed) is a directory or a regular file.
bool pathAvailable(const std::string& path);

}  // namespace qiro
