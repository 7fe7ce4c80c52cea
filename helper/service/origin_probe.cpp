/*
 * Runs an external probe program and turns its standard output into an origin or a package name.
 * Each public question makes a context with its own deadline and runs the program under it,
 * through originFrom for origins and directly through run for the application. Failures shrink to
 * an empty string on the way up, and no answer is cached.
 */
#include "helper/service/origin_probe.h"

#include <thread>
#include <utility>

#include "helper/android/process_identification.h"
#include "helper/base/cancel_at_scope_end.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"
#include "helper/vault/credential_text.h"

namespace qiro {
namespace {

std::string probePackage(std::string_view package) { return goToLower(trimSpace(package)); }

}  // namespace

browserOriginProbe::browserOriginProbe() : browserOriginProbe(paths().sibling("qiro-keyboard-browser-origin")) {}

browserOriginProbe::browserOriginProbe(std::string program, sleepFunction sleep)
    : program_(std::move(program)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

std::optional<std::string> browserOriginProbe::run(const context& ctx, std::vector<std::string> args) const {
  processSpec command;
  command.path = program_;
  command.args = std::move(args);
  command.stdoutMode = outputMode::capture;
  command.stderrMode = outputMode::discard;
  auto ran = runProcess(ctx, command);
  // Output counts only after a clean exit in time: a probe that prints an origin and then exits
  // with 1 gives nothing.
  if (!ran || ran->contextError || !ran->status.success()) return std::nullopt;
  return std::move(ran->stdoutData);
}

std::string browserOriginProbe::originFrom(const context& ctx, std::vector<std::string> args) const {
  auto output = run(ctx, std::move(args));
  if (!output) return "";
  std::string origin = normalizeCredentialOrigin(trimSpace(*output));
  if (origin.starts_with("app://")) return "";
  return origin;
}

std::string browserOriginProbe::nativeBrowserOrigin() const {
  const context ctx = context::background().withTimeout(nativeOriginProbeDeadline);
  const cancelAtScopeEnd release(ctx);
  return originFrom(ctx, {});
}

std::string browserOriginProbe::androidBrowserOrigin(std::string_view package) const {
  const std::string name = probePackage(package);
  const context ctx = context::background().withTimeout(androidOriginProbeDeadline);
  const cancelAtScopeEnd release(ctx);
  if (auto origin = originFrom(ctx, {"--android", name}); !origin.empty()) return origin;
  // When the first attempt has used up the shared deadline, neither the pause nor a second run
  // makes sense. After a quick failure, the second run gets what remains of the 3000 ms once the
  // 40 ms pause is over.
  if (ctx.done()) return "";
  sleep_(androidOriginRetryPause);
  return originFrom(ctx, {"--android", name});
}

std::string browserOriginProbe::companionBrowserOrigin(std::string_view package) const {
  const context ctx = context::background().withTimeout(companionOriginProbeDeadline);
  const cancelAtScopeEnd release(ctx);
  return originFrom(ctx, {"--android", probePackage(package)});
}

std::string browserOriginProbe::androidApplication() const {
  const context ctx = context::background().withTimeout(androidApplicationProbeDeadline);
  const cancelAtScopeEnd release(ctx);
  auto output = run(ctx, {"--android-application"});
  if (!output) return "";
  return normalizedProcessApplicationCandidate(*output, true);
}

}  // namespace qiro
