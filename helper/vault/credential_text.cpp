#include "helper/vault/credential_text.h"

#include <array>

#include "helper/base/crypto.h"
#include "helper/base/hex.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

bool controlRune(char32_t r) noexcept { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Application names that callers send when they do not know the application.
constexpr std::array<std::string_view, 7> placeholderAppNames = {
    "none", "null", "undefined", "unknown", "not-applicable", "na", "0"};

// ^[a-z0-9][a-z0-9._-]*$
bool validAppName(std::string_view name) noexcept {
  if (name.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The URL-safe base64 alphabet with its padding.
bool urlBase64Character(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '=';
}

bool packageSegmentCharacter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Chrome's exports name an Android application's login "android://<certificate hash>@<package>/"
// (the hash of the signing certificate in URL-safe base64, or left out): that is the application's app:// origin,
// the one its own autofill requests carry. Anything else under that scheme names no origin.
std::string androidApplicationOrigin(const urlRecord& url) {
  if (url.user) {
    if (url.user->passwordSet) return "";
    for (char c : url.user->username) {
      if (!urlBase64Character(c)) return "";
    }
  }
  if (url.host.find(':') != std::string::npos) return "";
  std::string package = goToLower(url.hostname());
  if (package.size() > maxAppOriginName || !androidPackageNameValid(package)) return "";
  return "app://" + package;
}

}  // namespace

bool androidPackageNameValid(std::string_view name) noexcept {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  size_t segments = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view segment = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (segment.empty()) return false;
    for (char c : segment) {
      if (!packageSegmentCharacter(c)) return false;
    }
    ++segments;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return segments >= 2;
}

std::string normalizeCredentialOrigin(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty() || trimmed.size() > maxCredentialOriginInput) return "";
  std::string raw;
  if (trimmed.find("://") == std::string_view::npos) raw = "https://";
  raw.append(trimmed);
  auto parsed = parseURL(raw);
  if (!parsed) return "";
  std::string scheme = goToLower(parsed->scheme);
  if (scheme == "android") return androidApplicationOrigin(*parsed);
  std::string host = parsed->hostname();
  // The parser keeps non-ASCII bytes of a host as they are, so a C1 control character (U+0080 to
  // U+009F, typed or percent-encoded) would reach the stored origin and the label made from it.
  // No site has such a host.
  if (host.empty() || parsed->user.has_value() || containsControlCharacter(host)) return "";
  host = goToLower(host);
  if (scheme == "app") {
    for (std::string_view placeholder : placeholderAppNames) {
      if (host == placeholder) return "";
    }
    if (host.size() > maxAppOriginName || !validAppName(host)) return "";
    return "app://" + host;
  }
  if (scheme == "http" || scheme == "https") {
    std::string port = parsed->port();
    if (!port.empty()) host += ":" + port;
    return scheme + "://" + host;
  }
  return "";
}

std::string credentialLabelFromOrigin(std::string_view origin, size_t maxCharacters) {
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  if (origin.starts_with("http://")) origin.remove_prefix(7);
  // An origin may be far longer than a label may be.
  return cleanCredentialText(origin, maxCharacters);
}

std::string cleanCredentialText(std::string_view text, size_t maxCharacters) {
  std::string_view rest = trimSpace(text);
  std::string out;
  out.reserve(rest.size());
  size_t kept = 0;
  while (!rest.empty() && kept < maxCharacters) {
    decodedRune d = decodeRune(rest);
    rest.remove_prefix(d.size);
    if (controlRune(d.rune)) continue;
    appendRune(out, d.rune);
    ++kept;
  }
  return out;
}

result<std::string> randomID() {
  std::array<unsigned char, 16> bytes{};
  if (auto ok = randomBytes(bytes); !ok) return fail(ok.error());
  std::string id = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  cleanse(bytes.data(), bytes.size());
  return id;
}

bool containsControlCharacter(std::string_view s) noexcept {
  while (!s.empty()) {
    decodedRune d = decodeRune(s);
    if (controlRune(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace qiro
