#include "helper/android/android_companion_origin.h"

#include <array>

#include "helper/base/url.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

constexpr std::array<std::string_view, 9> chromiumBrowsers = {
    "com.chrome.dev",      "com.chrome.beta",     "com.brave.browser",
    "com.opera.browser",   "com.android.chrome",  "com.microsoft.emmx",
    "com.vivaldi.browser", "org.chromium.chrome", "com.duckduckgo.mobile.android",
};

constexpr std::string_view appScheme = "app://";

}  // namespace

std::string androidCompanionOrigin(std::string_view packageName, std::string_view origin,
                                   const androidFirefoxPredicate& isFirefox) {
  if (!androidPackageNameValid(packageName) || packageName == androidCompanionPackage) return "";
  std::string normalized = normalizeCredentialOrigin(origin);
  if (normalized.empty()) return "";
  if (normalized.starts_with(appScheme)) {
    // The package name is already lower case: the pattern above admits nothing else.
    if (normalized.size() == appScheme.size() + packageName.size() &&
        std::string_view(normalized).substr(appScheme.size()) == packageName) {
      return normalized;
    }
    return "";
  }
  // An empty isFirefox counts as no match; calling it would throw.
  bool knownBrowser = isFirefox && isFirefox(packageName);
  for (std::string_view browser : chromiumBrowsers) knownBrowser = knownBrowser || packageName == browser;
  return knownBrowser ? normalized : "";
}

std::string verifiedAndroidBrowserOrigin(std::string_view claimed, std::string_view observed) {
  const std::string claimedOrigin = normalizeCredentialOrigin(claimed);
  const std::string observedOrigin = normalizeCredentialOrigin(observed);
  if (claimedOrigin.empty() || observedOrigin.empty() || claimedOrigin.starts_with(appScheme) ||
      observedOrigin.starts_with(appScheme)) {
    return "";
  }
  auto claimedURL = parseURL(claimedOrigin);
  auto observedURL = parseURL(observedOrigin);
  if (!claimedURL || !observedURL) return "";
  if (claimedURL->scheme != observedURL->scheme || claimedURL->hostname() != observedURL->hostname()) return "";
  if (!claimedURL->port().empty() && claimedURL->port() != observedURL->port()) return "";
  return observedOrigin;
}

}  // namespace qiro
