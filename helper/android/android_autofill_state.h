#pragma once

// The Android autofill bridge's configuration file: whether the bridge is switched on and the
// access token the companion application presents.

#include <string>

#include "helper/base/error.h"

namespace qiro {

inline constexpr const char* androidAutofillStateFile = "android-autofill.json";
// The token is 32 random bytes written as lower-case hexadecimal.
inline constexpr size_t androidAutofillTokenLength = 64;

struct androidAutofillState {
  bool enabled = false;
  std::string token;  // empty only while the bridge has never been enabled

  // Wipes the token and switches the state off.
  void wipe() noexcept;
};

// Reads the configuration at path. A missing file gives the defaults (disabled, no token); any
// other read error is returned as it is. A file that does not decode, or whose token is not 64
// characters long while the bridge is enabled or a token is set, gives "invalid Android autofill
// configuration"; that file is moved aside (one log line says where) so that it is never
// overwritten, and a later load starts from the defaults. The bytes read are wiped.
result<androidAutofillState> loadAndroidAutofillState(const std::string& path);

// Writes the state as {"enabled":...,"token":"..."} through a temporary file in the same
// directory (mode 0600, directory created 0700), flushed to disk and renamed over path. The
// encoded bytes are wiped.
result<void> saveAndroidAutofillState(const std::string& path, const androidAutofillState& state);

}  // namespace qiro
