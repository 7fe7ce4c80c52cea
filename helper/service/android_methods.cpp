// Bus methods of the keyboard's reach into applications: which process is an Android application
// and what application a process is, the page origin a browser shows, and forced input for
// Android applications. Only the keyboard gets answers; everyone else gets neutral ones.

#include "helper/android/process_identification.h"
#include "helper/base/unicode.h"
#include "helper/service/service.h"

namespace qiro {

result<bool> service::CursorTargetIsAndroid(const bus::caller& caller, int32_t pid) {
  if (!trust_.keyboard(caller)) return false;
  return processLooksAndroid(pid);
}

result<std::string> service::CredentialProcessApplication(const bus::caller& caller, int32_t pid) {
  if (!trust_.keyboard(caller)) return std::string();
  return processApplicationID(pid);
}

result<std::string> service::CurrentAndroidApplication(const bus::caller& caller) {
  if (!trust_.keyboard(caller)) return std::string();
  return originProbe_.androidApplication();
}

result<std::string> service::CurrentBrowserOrigin(const bus::caller& caller) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard access required");
  return originProbe_.nativeBrowserOrigin();
}

result<std::string> service::CurrentAndroidBrowserOrigin(const bus::caller& caller, std::string package) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard access required");
  if (!androidFirefoxPackage(package)) return std::string();
  return originProbe_.androidBrowserOrigin(package);
}

result<void> service::ShowAndroidKeyboard() {
  androidInput_.show();
  return {};
}

result<bool> service::InjectAndroidKey(const bus::caller& caller, int32_t key, std::string text) {
  if (!trust_.keyboard(caller)) return false;
  return androidInput_.injectKey(key, text);
}

result<bool> service::InjectAndroidSwipe(const bus::caller& caller, std::string word, bool space) {
  if (!trust_.keyboard(caller)) return false;
  return androidInput_.injectSwipe(word, space);
}

result<bool> service::InjectAndroidCursor(const bus::caller& caller, int32_t dx, int32_t dy, bool flag) {
  if (!trust_.keyboard(caller)) return false;
  return androidInput_.injectCursor(dx, dy, flag);
}

result<void> service::EndAndroidKeyboard(const bus::caller& caller) {
  if (!trust_.keyboard(caller)) return fail("Maliit access required");
  androidInput_.end();
  return {};
}

}  // namespace qiro
