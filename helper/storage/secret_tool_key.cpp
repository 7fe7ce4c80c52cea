#include "helper/storage/secret_tool_key.h"

#include <cstdlib>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"

namespace qiro {

std::string keyStoreProgram() {
  const char* configured = std::getenv("QIRO_SECRETS_HELPER");
  if (configured != nullptr && *configured != '\0') return configured;
  return paths().sibling("qiro-keyboard-keyring");
}

result<secretBytes> secretToolKey(std::string_view operation, std::string_view name,
                                  std::chrono::milliseconds limit) {
  processSpec command;
  command.path = keyStoreProgram();
  command.args = {std::string(operation), std::string(name)};
  command.stdoutMode = outputMode::capture;
  command.stderrMode = outputMode::capture;
  // The output is the raw key: the runner wipes its read buffer and the copies it grows through.
  command.sensitive = true;

  const std::string prefix = "device key store " + std::string(operation) + " " + std::string(name);
  auto run = runProcess(context::background().withTimeout(limit), command);
  if (!run) return fail(run.error().wrap(prefix));

  // A run killed for its time limit reads as its status ("signal: killed"); the deadline itself
  // is the error only when the program had already ended well.
  result<void> outcome = checkStatus(run->status);
  if (outcome && run->contextError) outcome = fail(*run->contextError);
  if (!outcome) {
    cleanse(run->stdoutData);
    error failure = outcome.error().wrap(prefix);
    const std::string_view detail = trimSpace(run->stderrData);
    if (detail.empty()) return fail(std::move(failure));
    return fail(error(failure.message() + ": " + std::string(detail), failure.kind())
                    .withExitCode(failure.exitCode()));
  }
  if (run->stdoutData.size() != 32) {
    cleanse(run->stdoutData);
    return fail("device key store returned an invalid key");
  }
  return secretBytes::takeFrom(run->stdoutData);
}

}  // namespace qiro
