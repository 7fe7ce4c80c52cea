/*
 * Answers two yes-or-no questions from what the device reports; neither function keeps state, and
 * the saving decision reads settings and the privacy mode only through the callbacks it is given.
 */
#include "helper/android/android_autofill_settings.h"

#include "helper/base/unicode.h"

namespace qiro {

bool androidAutofillProviderSelected(std::string_view output) {
  const std::string_view trimmed = trimSpace(output);
  const size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view package = trimmed.substr(0, slash);
  // Everything after the first slash counts as the class, so a second slash, as in
  // ".QiroAutofillService/extra", makes the comparison below fail.
  const std::string_view cls = trimmed.substr(slash + 1);
  return package == "org.marrow.qiro.autofill" &&
         (cls == ".QiroAutofillService" || cls == "org.marrow.qiro.autofill.QiroAutofillService");
}

bool androidAutofillSavingAllowed(const std::function<std::optional<std::string>(std::string_view key)>& read,
                                  const std::function<privacyModeAnswer()>& privacyMode) {
  const auto saving = read(passwordSavingEnabledKey);
  if (!saving || trimSpace(*saving) == "false") return false;
  const auto incognito = read(incognitoModeKey);
  if (!incognito || trimSpace(*incognito) == "true") return false;
  const auto onSwitch = read(incognitoOnPrivacySwitchKey);
  if (!onSwitch) return false;
  if (trimSpace(*onSwitch) != "true") return true;
  // No default label, so a compiler can warn when an enumerator is added; the return after the
  // switch refuses any value outside the enum.
  switch (privacyMode()) {
    case privacyModeAnswer::inactive:
    case privacyModeAnswer::noService:
      return true;
    case privacyModeAnswer::active:
    case privacyModeAnswer::notBoolean:
    case privacyModeAnswer::failed:
      return false;
  }
  return false;
}

}  // namespace qiro
