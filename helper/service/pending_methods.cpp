// Bus methods whose subsystems are not built yet. Each answers "not implemented" until its
// subsystem lands and replaces the definition here with the real one.
#include "helper/service/service.h"

namespace qiro {

namespace {
std::unexpected<error> notImplemented() { return fail("not implemented"); }
}  // namespace

result<std::string> service::NativeBrowserCredentialContext(const bus::caller&) { return notImplemented(); }
result<bool> service::RestoreNativeCredentialField(const bus::caller&, const std::string&, int32_t, std::string, std::string) { return notImplemented(); }
result<bool> service::RestoreNativeCredentialFocus(const bus::caller&, int32_t, std::string, std::string) { return notImplemented(); }
result<bool> service::AutofillNativeCredential(const bus::caller&, const std::string&, std::string, int32_t, std::string, std::string) { return notImplemented(); }
result<bool> service::FocusCredentialField(const bus::caller&, std::string) { return notImplemented(); }
result<std::string> service::AndroidAutofillSetupToken(const bus::caller&) { return notImplemented(); }
result<std::string> service::GetAndroidAutofillState(const bus::caller&) { return notImplemented(); }
result<bool> service::SetAndroidAutofillEnabled(const bus::caller&, bool) { return notImplemented(); }
result<bool> service::ShowAndroidAutofillSetupToast(const bus::caller&) { return notImplemented(); }
result<std::string> service::PendingAndroidAutofill(const bus::caller&) { return notImplemented(); }
result<std::string> service::PendingAndroidKeyboardAutofill(const bus::caller&) { return notImplemented(); }
result<std::string> service::ListAndroidAutofillAccounts(const bus::caller&, const std::string&, std::string) { return notImplemented(); }
result<bool> service::CompleteAndroidAutofill(const bus::caller&, const std::string&, std::string, std::string, bool) { return notImplemented(); }
result<void> service::UninstallKeyboard(bool, bool, bool, bool) { return notImplemented(); }
result<void> service::CloseSettings() { return notImplemented(); }

}  // namespace qiro
