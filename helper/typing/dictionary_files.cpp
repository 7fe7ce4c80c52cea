/*
 * Locates dictionary files and turns them into arguments for the engine's command line. Each
 * supported language is looked up under the content root first and the share directory second, and
 * a language found in neither is left out without an error.
 */
#include "helper/typing/dictionary_files.h"

#include "helper/base/files.h"
#include "helper/typing/languages.h"

namespace qiro {

std::optional<std::string> resolvedDictionaryPath(const std::optional<std::string>& contentRoot,
                                                  const std::string& shareDirectory, std::string_view file) {
  if (contentRoot && !contentRoot->empty()) {
    std::string path = joinPath(*contentRoot, "dictionaries", file);
    // A copy that is not available here does not end the search; control falls through to the
    // share directory.
    if (regularFileAvailable(path)) return path;
  }
  std::string path = joinPath(shareDirectory, "dictionaries", file);
  if (regularFileAvailable(path)) return path;
  return std::nullopt;
}

std::vector<std::string> dictionaryArguments(const std::optional<std::string>& contentRoot,
                                             const std::string& shareDirectory) {
  std::vector<std::string> args;
  for (const languageInfo& language : supportedLanguages()) {
    // Several codes share a file; each still gets its own pair.
    auto path = resolvedDictionaryPath(contentRoot, shareDirectory, language.File);
    if (!path) continue;
    args.emplace_back("--dictionary");
    std::string value(language.Code);
    value.push_back('=');
    value += *path;
    // Code and path travel as one argument, in the form EN=PATH, right after its flag.
    args.push_back(std::move(value));
  }
  return args;
}

}  // namespace qiro
