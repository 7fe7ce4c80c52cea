#include "helper/service/origin_probe.h"

#include <thread>
#include <utility>

#include "helper/android/process_identification.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/base/unicode.h"
#include "helper/vault/credential_text.h"

namespace qiro {
namespace {

// A context with a deadline whose timer registration ends with the scope.
class deadlineScope {
 public:
  explicit deadlineScope(std::chrono::milliseconds limit) : ctx_(context::background().withTimeout(limit)) {}
  ~deadlineScope() { ctx_.cancel(); }
  deadlineScope(const deadlineScope&) = delete;
  deadlineScope& operator=(const deadlineScope&) = delete;
  const context& ctx() const { return ctx_; }

 private:
  context ctx_;
};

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
  deadlineScope deadline(nativeOriginProbeDeadline);
  return originFrom(deadline.ctx(), {});
}

std::string browserOriginProbe::androidBrowserOrigin(std::string_view package) const {
  const std::string name = probePackage(package);
  deadlineScope deadline(androidOriginProbeDeadline);
  if (auto origin = originFrom(deadline.ctx(), {"--android", name}); !origin.empty()) return origin;
  if (deadline.ctx().done()) return "";
  sleep_(androidOriginRetryPause);
  return originFrom(deadline.ctx(), {"--android", name});
}

std::string browserOriginProbe::companionBrowserOrigin(std::string_view package) const {
  deadlineScope deadline(companionOriginProbeDeadline);
  return originFrom(deadline.ctx(), {"--android", probePackage(package)});
}

std::string browserOriginProbe::androidApplication() const {
  deadlineScope deadline(androidApplicationProbeDeadline);
  auto output = run(deadline.ctx(), {"--android-application"});
  if (!output) return "";
  return normalizedProcessApplicationCandidate(*output, true);
}

}  // namespace qiro
