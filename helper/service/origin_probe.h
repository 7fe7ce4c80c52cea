#pragma once

// The one client of the browser-origin probe program, which tells what the user is looking at:
// the page origin of the native browser, of an Android Firefox-family browser, or the package
// of the foreground Android application. Every run has a deadline after which the probe is
// killed; a probe that fails, cannot start, overruns or prints nothing usable is "no answer",
// an empty string, never an error.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/context.h"

namespace qiro {

inline constexpr std::chrono::milliseconds nativeOriginProbeDeadline{1500};
inline constexpr std::chrono::milliseconds androidOriginProbeDeadline{3000};  // both attempts
inline constexpr std::chrono::milliseconds companionOriginProbeDeadline{2000};
inline constexpr std::chrono::milliseconds androidApplicationProbeDeadline{2000};
inline constexpr std::chrono::milliseconds androidOriginRetryPause{40};

class browserOriginProbe {
 public:
  using sleepFunction = std::function<void(std::chrono::milliseconds)>;

  // The probe under the libexec directory, "qiro-keyboard-browser-origin".
  browserOriginProbe();
  // A probe at program; sleep is how the pause before a second Android attempt is taken
  // (std::this_thread::sleep_for when empty).
  explicit browserOriginProbe(std::string program, sleepFunction sleep = {});

  // The origin of the page in the foreground native browser: the probe without arguments.
  std::string nativeBrowserOrigin() const;
  // The origin of the page the Android browser `package` shows: "--android" and the package
  // (trimmed, lower-cased), tried a second time after a short pause when the first attempt gives
  // no usable origin, both within one deadline. The caller checks that the package is a
  // Firefox-family browser.
  std::string androidBrowserOrigin(std::string_view package) const;
  // The same question in one attempt with a shorter deadline: the origin an Android companion
  // application's claim is checked against.
  std::string companionBrowserOrigin(std::string_view package) const;
  // The package name of the foreground Android application ("--android-application"), cleaned
  // as an Android application id.
  std::string androidApplication() const;

 private:
  // One run of the probe within ctx: its standard output when it exited with status 0.
  std::optional<std::string> run(const context& ctx, std::vector<std::string> args) const;
  // One attempt at an origin: normalised, "" when empty or an application origin.
  std::string originFrom(const context& ctx, std::vector<std::string> args) const;

  std::string program_;
  sleepFunction sleep_;
};

}  // namespace qiro
