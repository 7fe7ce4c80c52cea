// Bus methods that fill saved logins into the native browser's page through the editor program,
// and move the focus between its form fields through the focus program. The browser must be the
// application on top, and only the keyboard (or a vault session holder, for a login's secret) may
// ask.

#include "helper/android/process_identification.h"
#include "helper/base/crypto.h"
#include "helper/base/log.h"
#include "helper/service/service.h"
#include "helper/vault/native_credential_fill.h"

namespace qiro {

namespace {
// Compared with the application ID of the process on top, not with a bus name or window title.
constexpr std::string_view nativeBrowserApplication = "sailfish-browser";
}  // namespace

// Asks the compositor on each call. If it reports no process, the answer is false, the same as for
// a different process.
bool service::foregroundIs(int32_t processId) const {
  auto foreground = trust_.foregroundCredentialPID();
  return foreground && *foreground == processId;
}

result<std::string> service::NativeBrowserCredentialContext(const bus::caller& caller) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard access required");
  auto foreground = trust_.foregroundCredentialPID();
  // No application on top, or one other than the browser, is a normal state for the keyboard, so
  // it gets an empty JSON object instead of an error.
  if (!foreground) return std::string("{}");
  if (processApplicationID(*foreground) != nativeBrowserApplication) return std::string("{}");
  return nativeCredentialContextReply(editor_.requestContext(*foreground));
}

// An untrusted caller gets an error. A browser that is no longer on top, a failed editor request
// and a field that was not restored all give false.
result<bool> service::RestoreNativeCredentialFocus(const bus::caller& caller, int32_t processId, std::string origin,
                                                   std::string field) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard access required");
  if (!foregroundIs(processId)) return false;
  auto restored = editor_.requestRestore(processId, origin, field);
  return restored && restored->Restored;
}

// Needs both a valid session and the keyboard: the token is checked here, then the call it
// forwards to applies the trust and foreground checks.
result<bool> service::RestoreNativeCredentialField(const bus::caller& caller, const std::string& token,
                                                   int32_t processId, std::string origin, std::string field) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  return RestoreNativeCredentialFocus(caller, processId, std::move(origin), std::move(field));
}

// Finds the login by ID and origin in the vault's list, then reads its password and hands both to
// the editor program. False means nothing was reported as filled; session and vault failures are
// errors.
result<bool> service::AutofillNativeCredential(const bus::caller& caller, const std::string& token, std::string id,
                                               int32_t processId, std::string origin, std::string field) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  if (!foregroundIs(processId)) return false;
  auto listed = vault_->list();
  if (!listed) return fail(listed.error());
  // Points into listed, which must therefore stay alive and unchanged until the fill request has
  // used the username.
  const credentialMetadata* chosen = nullptr;
  for (const credentialMetadata& entry : *listed) {
    // The ID alone is not enough: a login saved for another site is skipped, the result is false,
    // and its password is never read from the vault.
    if (entry.ID == id && credentialAutofillOriginMatches(entry.Origin, origin)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) return false;
  auto secret = vault_->secret(id, "password");
  if (!secret) return fail(secret.error());
  auto filled = editor_.requestFill(processId, origin, field, chosen->Username, secret->view());
  return filled && filled->Filled;
}

result<bool> service::FocusCredentialField(const bus::caller& caller, std::string direction) {
  if (!trust_.keyboard(caller)) {
    logLine("rejected focus navigation from untrusted D-Bus caller");
    return fail("untrusted keyboard caller");
  }
  if (auto moved = focusNavigator_.navigate(direction); !moved) return fail(moved.error());
  return true;
}

}  // namespace qiro
