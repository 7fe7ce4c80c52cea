#pragma once

// The helpers every vault operation uses for origins, free text and identifiers.

#include <cstddef>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

inline constexpr size_t maxCredentialOriginInput = 2048;
inline constexpr size_t maxAppOriginName = 240;

// "https://host[:port]", "http://host[:port]" or "app://name" in lower case; "" when the text
// holds no usable origin (unparsable, no host, a host with a control character, user
// information, unknown scheme, a placeholder application name). An Android application's URL as
// Chrome exports it, "android://<certificate hash>@<package>/", is "app://<package>" when the
// package name is valid (androidPackageNameValid, after lower-casing).
std::string normalizeCredentialOrigin(std::string_view text);

// Whether name has the form of an Android package name: "^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$".
bool androidPackageNameValid(std::string_view name) noexcept;

// Trimmed, without control characters (U+0000-U+001F, U+007F-U+009F), cut to at most
// maxCharacters code points. Invalid UTF-8 bytes come out as U+FFFD.
std::string cleanCredentialText(std::string_view text, size_t maxCharacters);

// The label of a login saved without one: its normalised origin without "https://" or "http://",
// cut to at most maxCharacters code points.
std::string credentialLabelFromOrigin(std::string_view origin, size_t maxCharacters);

// 16 random bytes as 32 lower-case hexadecimal characters.
result<std::string> randomID();

// Whether s holds a code point in U+0000-U+001F or U+007F-U+009F.
bool containsControlCharacter(std::string_view s) noexcept;

}  // namespace qiro
