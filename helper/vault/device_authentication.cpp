#include "helper/vault/device_authentication.h"

#include <utility>

#include "helper/base/cancel_at_scope_end.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"

namespace qiro {

deviceAuthenticator::deviceAuthenticator()
    : deviceAuthenticator(paths().sibling("qiro-keyboard-device-auth"), deviceAuthenticationDeadline) {}

deviceAuthenticator::deviceAuthenticator(std::string program, std::chrono::nanoseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

result<void> deviceAuthenticator::authenticate(const context& parent, uint32_t pid,
                                               std::string_view action) {
  if (pid == 0) return fail("could not identify the keyboard for device authentication");
  processSpec command;
  if (action == savedLoginAction) {
    command.args = {"--use-login"};
  } else if (action != saveLoginAction) {
    return fail("unsupported vault authorization action");
  }
  command.path = program_;
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;

  std::lock_guard run(vaultAuthRunMu);
  const context ctx = parent.withTimeout(deadline_);
  // Ends the deadline's timer registration with this run, whatever the outcome.
  const cancelAtScopeEnd release(ctx);
  if (auto err = ctx.err()) return fail(*err);

  auto ran = runProcess(ctx, command);
  if (ran && ran->status.success() && !ran->contextError) return {};
  auto err = ctx.err();
  if (err && err->is(errorKind::deadlineExceeded)) return fail("device authentication timed out");
  return fail("device security-code authentication was canceled or failed");
}

result<void> deviceAuthenticator::authenticateHeld(const context& ctx) {
  processSpec command;
  command.path = program_;
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  auto ran = runProcess(ctx, command);
  if (!ran) return fail(ran.error());
  return checkRun(*ran);
}

}  // namespace qiro
