#pragma once

// Which origin an Android application may ask the autofill bridge about.

#include <functional>
#include <string>
#include <string_view>

#include "helper/vault/credential_text.h"  // androidPackageNameValid

namespace qiro {

// The companion application, which talks to the bridge and never asks for its own logins.
inline constexpr std::string_view androidCompanionPackage = "org.marrow.qiro.autofill";

// Whether a package is one of the Firefox-family browsers, whose web origin is confirmed by the
// browser-origin probe.
using androidFirefoxPredicate = std::function<bool(std::string_view packageName)>;

// The origin the application packageName may ask for when it claims origin; "" when it may not.
// The package name must look like an Android package ("^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$") and must
// not be the companion. An app:// origin must name that same package; a web origin is accepted
// only from a known browser (isFirefox or one of the listed Chromium-family browsers). The
// result is the normalised origin.
std::string androidCompanionOrigin(std::string_view packageName, std::string_view origin,
                                   const androidFirefoxPredicate& isFirefox);

// The origin the browser shows (observed), when it confirms the one claimed: both normalised,
// both web origins, with the same scheme and host name, and the same port when claimed names
// one. "" otherwise.
std::string verifiedAndroidBrowserOrigin(std::string_view claimed, std::string_view observed);

}  // namespace qiro
