#pragma once

#include <string>
#include <string_view>

namespace qiro {

// The label of a login saved without one: an app origin's name, or a web origin without its
// scheme and one trailing slash.
std::string credentialDisplayOrigin(std::string_view origin);

// Whether an origin (normalised first) belongs to the system's own screens, for which logins are
// never offered for saving and no count is given.
bool internalCredentialOrigin(std::string_view origin);

}  // namespace qiro
