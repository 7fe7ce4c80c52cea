/*
 * Turns an origin into a short display name by cutting prefixes, and recognises a fixed list of
 * system apps; only the second normalises its input first.
 */
#include "helper/vault/credential_origins.h"

#include <array>

#include "helper/vault/credential_text.h"

namespace qiro {

std::string credentialDisplayOrigin(std::string_view origin) {
  // Returns early, so an app name keeps a trailing slash.
  if (origin.starts_with("app://")) return std::string(origin.substr(6));
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  if (origin.starts_with("http://")) origin.remove_prefix(7);
  if (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

bool internalCredentialOrigin(std::string_view origin) {
  static constexpr std::array<std::string_view, 5> internal{
      "app://lipstick", "app://jolla-settings", "app://com.jolla.settings", "app://lipstick-security-ui",
      "app://org.sailfishos.settings"};
  const std::string normalized = normalizeCredentialOrigin(origin);
  for (std::string_view candidate : internal) {
    if (normalized == candidate) return true;
  }
  return false;
}

}  // namespace qiro
