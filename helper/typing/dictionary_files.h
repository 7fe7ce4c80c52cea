#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro {

// Where the dictionary of a language is found: the content root's copy
// (<contentRoot>/dictionaries/<file>) when there is a (non-empty) content root and the copy is a non-empty
// regular file (symbolic links followed), else the system copy (<shareDirectory>/dictionaries/<file>)
// under the same condition, else nothing.
std::optional<std::string> resolvedDictionaryPath(const std::optional<std::string>& contentRoot,
                                                  const std::string& shareDirectory, std::string_view file);

// The "--dictionary CODE=PATH" argument pairs of every supported language whose dictionary
// resolves, in the order of the language table. Empty when none does.
std::vector<std::string> dictionaryArguments(const std::optional<std::string>& contentRoot,
                                             const std::string& shareDirectory);

}  // namespace qiro
