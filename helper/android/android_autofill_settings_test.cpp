/*
 * Checks both decisions with tables of rows, and prints the row's text when one fails. The
 * provider rows pass literal command output. The saving rows replace the settings store with a map
 * and the privacy switch with a lambda that records being called, so each row checks the answer
 * and also whether the switch was consulted.
 */
#include "helper/android/android_autofill_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace qiro {
namespace {

TEST(androidAutofillProviderSelected, AcceptsBothSpellingsOfTheCompanionsServiceOnly) {
  struct row {
    const char* output;
    bool selected;
  };
  for (const row& r : std::vector<row>{
           {"org.marrow.qiro.autofill/.QiroAutofillService\n", true},
           {"  org.marrow.qiro.autofill/org.marrow.qiro.autofill.QiroAutofillService ", true},
           {"com.google.android.gms/.autofill.AutofillService", false},
           {"org.marrow.qiro.autofill/.OtherService", false},
           {"org.marrow.qiro.autofill", false},
           {"org.marrow.qiro.autofill/.QiroAutofillService/extra", false},
           {"", false},
       }) {
    EXPECT_EQ(androidAutofillProviderSelected(r.output), r.selected) << r.output;
  }
}

TEST(androidAutofillSavingAllowed, FollowsTheSettingsInOrderAndAsksThePrivacySwitchOnlyWhenTold) {
  struct row {
    const char* what;
    std::map<std::string, std::optional<std::string>> settings;  // missing key: unset ("")
    privacyModeAnswer privacy;
    bool allowed;
    // True only in rows where the switch setting reads "true" and nothing earlier refused.
    bool privacyAsked;
  };
  const std::string saving(passwordSavingEnabledKey), incognito(incognitoModeKey),
      onSwitch(incognitoOnPrivacySwitchKey);
  // Rows name only the keys they set. "all unset" pairs an active privacy mode with an allowed
  // save, which shows that the mode has no effect until the switch setting asks for it.
  for (const row& r : std::vector<row>{
           {"all unset", {}, privacyModeAnswer::active, true, false},
           {"saving off", {{saving, "false"}}, privacyModeAnswer::inactive, false, false},
           {"saving read fails", {{saving, std::nullopt}}, privacyModeAnswer::inactive, false, false},
           {"saving on", {{saving, " true\n"}}, privacyModeAnswer::inactive, true, false},
           {"incognito", {{incognito, "true"}}, privacyModeAnswer::inactive, false, false},
           {"incognito read fails", {{incognito, std::nullopt}}, privacyModeAnswer::inactive, false, false},
           {"switch read fails", {{onSwitch, std::nullopt}}, privacyModeAnswer::inactive, false, false},
           {"switch off, privacy on", {{onSwitch, "false"}}, privacyModeAnswer::active, true, false},
           {"privacy inactive", {{onSwitch, "true"}}, privacyModeAnswer::inactive, true, true},
           {"privacy active", {{onSwitch, "true"}}, privacyModeAnswer::active, false, true},
           {"no privacy switch", {{onSwitch, "true"}}, privacyModeAnswer::noService, true, true},
           {"privacy reply not boolean", {{onSwitch, "true"}}, privacyModeAnswer::notBoolean, false, true},
           {"privacy call fails", {{onSwitch, "true"}}, privacyModeAnswer::failed, false, true},
       }) {
    // Declared inside the loop so that each row starts with the switch not asked.
    bool asked = false;
    const bool allowed = androidAutofillSavingAllowed(
        [&](std::string_view key) -> std::optional<std::string> {
          auto found = r.settings.find(std::string(key));
          // A missing key gives empty text and not nullopt, because nullopt means a failed read
          // and would refuse; a row that wants the failure stores nullopt itself.
          return found == r.settings.end() ? std::optional<std::string>("") : found->second;
        },
        [&] {
          asked = true;
          return r.privacy;
        });
    EXPECT_EQ(allowed, r.allowed) << r.what;
    EXPECT_EQ(asked, r.privacyAsked) << r.what;
  }
}

}  // namespace
}  // namespace qiro
