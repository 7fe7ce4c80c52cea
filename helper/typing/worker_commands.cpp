/*
 * Builds the launch descriptions for the swipe and typed-prediction workers and picks the
 * prediction program. Nothing is started here: each builder turns already resolved file paths into
 * a processSpec, or fails with a message when a needed model is unset. Whether the files exist is
 * not checked.
 */
#include "helper/typing/worker_commands.h"

#include <cstdlib>

#include "helper/base/system_paths.h"

namespace qiro {

namespace {

std::string_view trimAsciiSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(space);
  // For blank input first is npos, and substr would throw std::out_of_range.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

result<processSpec> swipeCommandLine(const std::string& program, const swipeModelFiles& models,
                                     std::vector<std::string> dictionaryArgs) {
  if (!models.encoder) return fail("QIRO Swipe model is not installed");
  processSpec invocation;
  invocation.path = program;
  invocation.args = {"--encoder", *models.encoder};
  if (models.decoder) invocation.args.insert(invocation.args.end(), {"--decoder", *models.decoder});
  if (models.languageModel && models.languageModelVocabulary) {
    invocation.args.insert(invocation.args.end(),
                     {"--lm-model", *models.languageModel, "--lm-vocab", *models.languageModelVocabulary});
  }
  // dictionaryArgs is this function's own copy, so its strings can be moved out.
  invocation.args.insert(invocation.args.end(), std::make_move_iterator(dictionaryArgs.begin()),
                   std::make_move_iterator(dictionaryArgs.end()));
  // Two arguments mean the encoder pair stands alone. A decoder without dictionaries makes four
  // and passes.
  if (invocation.args.size() == 2) return fail("no prediction dictionaries are installed");
  return invocation;
}

result<processSpec> predictionCommandLine(const std::string& program, const std::optional<std::string>& model) {
  if (!model) return fail("typed prediction model is not installed");
  processSpec invocation;
  invocation.path = program;
  invocation.args = {"--model", *model};
  return invocation;
}

std::string predictionProgram() {
  const char* value = std::getenv("QIRO_PREDICTION_ENGINE");
  // getenv gives null for an unset variable, which a string_view must not be built from.
  const std::string_view chosen = trimAsciiSpace(value != nullptr ? value : "");
  if (!chosen.empty()) return std::string(chosen);
  return paths().sibling("qiro-keyboard-prediction");
}

}  // namespace qiro
