#pragma once

// The service's decisions about Android autofill that depend only on what the settings and the
// device report: whether the companion is the selected autofill provider, and whether a login
// offered by an Android application may be saved.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qiro {

inline constexpr std::string_view androidAutofillEnabledKey =
    "/sailfish/text_input/qiro_keyboard/androidAutofillEnabled";
inline constexpr std::string_view passwordSavingEnabledKey = "/sailfish/text_input/qiro_keyboard/passwordSavingEnabled";
inline constexpr std::string_view incognitoModeKey = "/sailfish/text_input/qiro_keyboard/incognitoMode";
inline constexpr std::string_view incognitoOnPrivacySwitchKey =
    "/sailfish/text_input/qiro_keyboard/incognitoOnPrivacySwitch";

// Whether AppSupport's "autofill-status" output names the companion's autofill service: the
// trimmed text split at the first "/" gives the package org.marrow.qiro.autofill and the class
// ".QiroAutofillService" or "org.marrow.qiro.autofill.QiroAutofillService".
bool androidAutofillProviderSelected(std::string_view output);

// What the device's privacy switch says about its privacy mode.
enum class privacyModeAnswer {
  inactive,     // a boolean false
  active,       // a boolean true
  notBoolean,   // a reply of another type
  noService,    // no privacy switch on this device (the name has no owner)
  failed,       // any other call error
};

// Whether saving is allowed, in this order: passwordSavingEnabled reading "false" refuses, then
// incognitoMode reading "true" refuses, then, when incognitoOnPrivacySwitch reads "true", an
// active or unreadable privacy mode refuses. A failed settings read (nullopt) refuses; values are
// compared trimmed and an unset key (empty) refuses nothing. privacyMode is asked only when
// needed; it gives noService when the service has no bus connection.
bool androidAutofillSavingAllowed(const std::function<std::optional<std::string>(std::string_view key)>& read,
                                  const std::function<privacyModeAnswer()>& privacyMode);

}  // namespace qiro
