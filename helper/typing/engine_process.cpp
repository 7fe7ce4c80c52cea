/*
 * Sends requests to the dictionary engine through one worker object. Each request is a single
 * tab-separated line ending in a line feed, paired with a callback that decodes the reply into a
 * local variable, which is returned if the worker reports success. The worker gets its start
 * command from a callback too, and that fails when no dictionary can be found.
 */
#include "helper/typing/engine_process.h"

#include <fmt/core.h>

#include "helper/base/system_paths.h"
#include "helper/typing/dictionary_files.h"

namespace qiro {

engineSettings defaultEngineSettings(std::function<std::optional<std::string>()> contentRoot) {
  return engineSettings{
      .executablePath = {},
      .contentRoot = std::move(contentRoot),
      .shareDirectory = paths().shareDirectory,
  };
}

// The command callback captures this and reads settings_, so the object must stay at one address
// while the worker can call it. settings_ is declared before worker_, so it is built first and
// destroyed last.
engineProcess::engineProcess(engineSettings settings)
    : settings_(std::move(settings)),
      worker_(workerSettings{
          .name = std::string(engineWorkerName),
          .command = [this] { return commandLine(); },
          .deadlines = engineDeadlines,
      }) {}

result<processSpec> engineProcess::commandLine() const {
  // Resolved at every start, so dictionaries installed or removed meanwhile take effect.
  const std::optional<std::string> root = settings_.contentRoot ? settings_.contentRoot() : std::nullopt;
  // Without a contentRoot callback the root is empty, and only the share directory is searched.
  std::vector<std::string> args = dictionaryArguments(root, settings_.shareDirectory);
  if (args.empty()) return fail("no prediction dictionaries are installed");
  processSpec invocation;
  invocation.path = settings_.executablePath.empty() ? paths().sibling("qiro-keyboard-engine") : settings_.executablePath;
  invocation.args = std::move(args);
  return invocation;
}

// On the wire the limit comes before the prefix, unlike the parameter order: "EN", "hel" and 5
// give SUGGEST, EN, 5, hel. A tab or line feed inside an argument would shift the fields or end
// the request early, and nothing here checks for them.
result<std::vector<std::string>> engineProcess::suggest(std::string_view language, std::string_view prefix,
                                                        int limit) {
  // Captured by reference, so the callback must have finished by the time this method returns.
  std::vector<std::string> words;
  auto ok = worker_.request(fmt::format("SUGGEST\t{}\t{}\t{}\n", language, limit, prefix),
                            [&](std::string_view payload) -> result<void> {
                              auto decoded = decodeStringList(payload);
                              // Returning before the assignment leaves words empty when the
                              // payload cannot be decoded.
                              if (!decoded) return wrapped(decoded.error(), "decode dictionary response");
                              words = std::move(*decoded);
                              return {};
                            });
  if (!ok) return fail(ok.error());
  return words;
}

result<std::vector<std::string>> engineProcess::top(std::string_view language, int limit) {
  std::vector<std::string> words;
  // The language and the limit are the only fields, as no typed text takes part.
  auto ok = worker_.request(fmt::format("TOP\t{}\t{}\n", language, limit), [&](std::string_view payload) -> result<void> {
    auto decoded = decodeStringList(payload);
    if (!decoded) return wrapped(decoded.error(), "decode top words");
    words = std::move(*decoded);
    return {};
  });
  if (!ok) return fail(ok.error());
  return words;
}

result<std::string> engineProcess::correct(std::string_view language, std::string_view word) {
  std::string correction;
  auto ok = worker_.request(fmt::format("CORRECT\t{}\t{}\n", language, word),
                            [&](std::string_view payload) -> result<void> {
                              // The reply is a single string rather than a list. An empty one is
                              // passed on as a success, so callers must tell "no correction" apart
                              // from an error.
                              auto decoded = decodeString(payload);
                              if (!decoded) return wrapped(decoded.error(), "decode dictionary correction");
                              correction = std::move(*decoded);
                              return {};
                            });
  if (!ok) return fail(ok.error());
  return correction;
}

result<engineAnalysis> engineProcess::analyze(std::string_view language, std::string_view word, int limit) {
  engineAnalysis analysis;
  auto ok = worker_.request(fmt::format("ANALYZE\t{}\t{}\t{}\n", language, limit, word),
                            [&](std::string_view payload) -> result<void> {
                              // The whole analysis is decoded before it is moved out, so a
                              // malformed payload never leaves a partly filled result.
                              auto decoded = decodeEngineAnalysis(payload);
                              if (!decoded) return wrapped(decoded.error(), "decode dictionary analysis");
                              analysis = std::move(*decoded);
                              return {};
                            });
  if (!ok) return fail(ok.error());
  return analysis;
}

}  // namespace qiro
