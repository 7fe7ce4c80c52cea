/*
 * Sends swipe requests to a worker process and works out which files that process is started with.
 * swipe formats one tab-separated line, hands it to worker_ and decodes the reply payload into
 * scored words. The worker gets its command from commandLine, which asks for the content root and
 * then looks up models and dictionaries. Each model file is searched for in the content root
 * before the share directory.
 */
#include "helper/typing/swipe_process.h"

#include <fmt/core.h>

#include "helper/base/files.h"
#include "helper/base/system_paths.h"
#include "helper/typing/dictionary_files.h"

namespace qiro {

namespace {

// An empty string counts as no root, just like nullopt, so the lookups go straight to the share
// directory.
bool hasRoot(const std::optional<std::string>& contentRoot) { return contentRoot && !contentRoot->empty(); }

}  // namespace

std::optional<std::string> resolvedSwipeModelPath(const std::optional<std::string>& contentRoot,
                                                  const std::string& shareDirectory) {
  // The order is the preference within one directory. The directory weighs more: the second
  // candidate below the content root beats the first one below shareDirectory.
  constexpr std::string_view candidates[] = {
      "swipe/models/patient_heron/model_fp32.pte",
      "swipe/patient_heron/model_fp32.pte",
  };
  if (hasRoot(contentRoot)) {
    for (std::string_view candidate : candidates) {
      std::string path = joinPath(*contentRoot, candidate);
      if (regularFileAvailable(path)) return path;
    }
  }
  for (std::string_view candidate : candidates) {
    std::string path = joinPath(shareDirectory, candidate);
    if (regularFileAvailable(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> resolvedSwipeRefinementPath(const std::optional<std::string>& contentRoot,
                                                       const std::string& shareDirectory, std::string_view variant,
                                                       std::string_view file) {
  // The choice is made for each file separately, so a language model and its vocabulary can come
  // from different directories.
  if (hasRoot(contentRoot)) {
    std::string path = joinPath(*contentRoot, "swipe/models", variant, file);
    if (regularFileAvailable(path)) return path;
  }
  std::string path = joinPath(shareDirectory, "swipe/models", variant, file);
  if (regularFileAvailable(path)) return path;
  return std::nullopt;
}

swipeModelFiles resolvedSwipeModels(const std::optional<std::string>& contentRoot, const std::string& shareDirectory) {
  // A file that is not found stays nullopt and is no error at this point; swipeCommandLine
  // receives the gaps as they are.
  return swipeModelFiles{
      .encoder = resolvedSwipeModelPath(contentRoot, shareDirectory),
      .decoder = resolvedSwipeRefinementPath(contentRoot, shareDirectory, "amber_finch", "model_fp32.pte"),
      .languageModel = resolvedSwipeRefinementPath(contentRoot, shareDirectory, "quiet_lobster", "context_lm.pte"),
      .languageModelVocabulary = resolvedSwipeRefinementPath(contentRoot, shareDirectory, "quiet_lobster", "vocab.txt"),
  };
}

// The callback is stored, not called, and the empty executablePath leaves the choice of program to
// commandLine.
swipeSettings defaultSwipeSettings(std::function<std::optional<std::string>()> contentRoot) {
  return swipeSettings{
      .executablePath = {},
      .contentRoot = std::move(contentRoot),
      .shareDirectory = paths().shareDirectory,
  };
}

// The command callback holds this, so the object must stay at its address while worker_ can start
// a child. settings_ is declared before worker_ and is therefore ready when the worker is built.
swipeProcess::swipeProcess(swipeSettings settings)
    : settings_(std::move(settings)),
      worker_(workerSettings{
          .name = std::string(swipeWorkerName),
          .command = [this] { return commandLine(); },
          .deadlines = swipeDeadlines,
      }) {}

result<processSpec> swipeProcess::commandLine() const {
  // Resolved at every start, so models and dictionaries installed meanwhile take effect.
  const std::optional<std::string> root = settings_.contentRoot ? settings_.contentRoot() : std::nullopt;
  const std::string program =
      settings_.executablePath.empty() ? paths().sibling("qiro-keyboard-swipe") : settings_.executablePath;
  return swipeCommandLine(program, resolvedSwipeModels(root, settings_.shareDirectory),
                          dictionaryArguments(root, settings_.shareDirectory));
}

result<std::vector<scoredWord>> swipeProcess::swipe(std::string_view language, std::string_view first,
                                                    std::string_view second, std::string_view context, int limit,
                                                    bool flag, bool singleLanguage) {
  std::vector<scoredWord> words;
  // The order on the wire differs from the parameter order: the payloads go last. Language DE,
  // payloads a and b, empty context, limit 20 and both flags false give SWIPE3, DE, 20, 0, 0, an
  // empty field, a, b. Only context is flattened, so a tab in another field would shift the fields
  // after it and a line break would end the request early.
  const std::string line = fmt::format("SWIPE3\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", language, limit, flag ? 1 : 0,
                                       singleLanguage ? 1 : 0, flattenWorkerField(context), first, second);
  auto ok = worker_.request(line, [&](std::string_view payload) -> result<void> {
    auto decoded = decodeScoredWords(payload);
    // A payload that cannot be decoded fails the whole request, and the prefix tells this apart
    // from an error the worker reports itself.
    if (!decoded) return wrapped(decoded.error(), "decode QIRO Swipe suggestions");
    words = std::move(*decoded);
    return {};
  });
  if (!ok) return fail(ok.error());
  return words;
}

}  // namespace qiro
