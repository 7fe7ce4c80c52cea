// Bus methods of saved logins: counts from the match index (readable while the vault is locked).

#include <algorithm>
#include <limits>

#include "helper/service/service.h"
#include "helper/vault/credential_origins.h"

namespace qiro {

namespace {
int32_t clampCount(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
}
}  // namespace

result<int32_t> service::CredentialMatchCount(const bus::caller& caller, std::string origin) {
  if (!trust_.settingsOrKeyboard(caller)) return 0;
  if (!credentialIndex_ || internalCredentialOrigin(origin)) return 0;
  return clampCount(credentialIndex_->count(origin));
}

result<int32_t> service::CredentialSavedCount(const bus::caller& caller) {
  if (!trust_.settingsOrKeyboard(caller)) return 0;
  if (!credentialIndex_) return 0;
  return clampCount(credentialIndex_->total());
}

}  // namespace qiro
