// Bus methods of saved logins: counts from the match index (readable while the vault is locked).

#include <algorithm>
#include <limits>

#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/service/service.h"
#include "helper/vault/credential_entry.h"
#include "helper/vault/credential_origins.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {
// Fits a 64-bit count into the 32-bit bus reply: -1 becomes 0, and 3000000000 becomes 2147483647
// instead of wrapping to a negative number.
int32_t clampCount(int64_t count) {
  return static_cast<int32_t>(std::clamp<int64_t>(count, 0, std::numeric_limits<int32_t>::max()));
}
}  // namespace

result<int32_t> service::CredentialMatchCount(const bus::caller& caller, const std::string& origin) {
  if (!trust_.settingsOrKeyboard(caller)) return 0;
  // A missing index and an internal origin give 0, as does an untrusted caller above, so the reply
  // does not tell these cases from a site with no saved logins.
  if (!credentialIndex_ || internalCredentialOrigin(origin)) return 0;
  return clampCount(credentialIndex_->count(origin));
}

result<int32_t> service::CredentialSavedCount(const bus::caller& caller) {
  if (!trust_.settingsOrKeyboard(caller)) return 0;
  if (!credentialIndex_) return 0;
  return clampCount(credentialIndex_->total());
}

// Replaces the index contents with the listing's entries and generation. A failure is only logged,
// because the vault operation that led here has already succeeded and must keep its own result.
void service::refreshCredentialIndex(const vaultListing& listing) {
  if (!credentialIndex_) return;
  if (auto replaced = credentialIndex_->replace(listing.entries, listing.generation); !replaced) {
    logf("could not update credential match index: {}", replaced.error().message());
  }
}

void service::refreshCredentialIndexFromVault() {
  // If the vault cannot be listed, the index is left as it is and nothing is reported.
  if (auto listing = vault_->listing()) refreshCredentialIndex(*listing);
}

result<std::string> service::ListCredentials(const bus::caller& caller, const std::string& token) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  auto listing = vault_->listing();
  if (!listing) return fail(listing.error());
  // Each successful listing also rewrites the index, so the counts are brought in line with the
  // vault even when no login was changed through this service.
  refreshCredentialIndex(*listing);
  return credentialMetadataListJSON(listing->entries);
}

result<std::string> service::SearchCredentials(const bus::caller& caller, const std::string& token,
                                                const std::string& query) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  const std::string_view trimmed = trimSpace(query);
  // The limit counts bytes after trimming: 512 pass, 513 do not, and a three-byte UTF-8 character
  // uses three of them. Such a query gets an empty list, not an error; an empty query still goes
  // to the vault.
  if (trimmed.size() > 512 || containsControlCharacter(trimmed)) return std::string("[]");
  auto found = vault_->search(trimmed);
  if (!found) return fail(found.error());
  return credentialMetadataListJSON(*found);
}

namespace {
// A store change: its error, else whether something changed (the index is rebuilt then).
template <class Refresh>
result<bool> changeOutcome(const vaultChange& change, Refresh refresh) {
  // Callers must keep the two outcomes apart: an error means the change failed, while false means
  // it went through without altering the store, so the index needs no rebuild.
  if (change.failure) return fail(*change.failure);
  if (change.changed) refresh();
  return change.changed;
}
}  // namespace

result<bool> service::SaveCredential(const bus::caller& caller, const std::string& token, const std::string& label,
                                     const std::string& origin, const std::string& username,
                                     const std::string& password) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  return changeOutcome(vault_->upsert(label, origin, username, password), [this] { refreshCredentialIndexFromVault(); });
}

result<bool> service::UpdateCredential(const bus::caller& caller, const std::string& token, const std::string& id,
                                       const std::string& label, const std::string& origin,
                                       const std::string& username, const std::string& password) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  return changeOutcome(vault_->update(id, label, origin, username, password),
                       [this] { refreshCredentialIndexFromVault(); });
}

result<bool> service::DeleteCredential(const bus::caller& caller, const std::string& token, const std::string& id) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  return changeOutcome(vault_->remove(id), [this] { refreshCredentialIndexFromVault(); });
}

result<std::string> service::CredentialSecret(const bus::caller& caller, const std::string& token,
                                              const std::string& id, const std::string& field) {
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  auto secret = vault_->secret(id, field);
  if (!secret) return fail(secret.error());
  // Built in place: the bus layer wipes this one copy once the reply is encoded.
  return result<std::string>(std::in_place, secret->view());
}

// Saves a login without a session token: the keyboard check and the user's authentication for this
// one action take its place. The steps run from cheap to costly, so input that cannot be stored is
// turned away before the user is prompted or the vault is opened.
result<bool> service::offerCredentialSave(const bus::caller& caller, std::string_view label, std::string_view origin,
                                          std::string_view username, std::string_view password) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard access required");
  const std::string normalizedOrigin = normalizeCredentialOrigin(origin);
  std::string cleanLabel = cleanCredentialText(label, 200);
  const std::string cleanUsername = cleanCredentialText(username, 512);
  // The password is only tested, never cleaned like the label and username, since a changed
  // password would no longer log in.
  if (normalizedOrigin.empty() || internalCredentialOrigin(normalizedOrigin) || !acceptableCredentialPassword(password)) {
    return false;
  }
  // The authentication prompt needs the process ID of the asking program, so a lookup that fails
  // or gives 0 ends the call with an error.
  const auto pid = trust_.connectionPID(caller.name);
  if (!pid || *pid == 0) return fail("could not identify the keyboard");
  // Any outcome but success gives false, so a user who declines causes no error at the keyboard.
  if (!deviceAuth_.authenticate(context::background(), *pid, saveLoginAction)) return false;
  // The vault is open for this call only: the hold keeps other callers from locking it before
  // the login is stored, and releasing it locks the vault unless a session keeps it open.
  vaultHold hold = sessions_.hold();
  // With create set, the first login offered can be saved even if no vault exists yet.
  if (auto opened = vaultKeys_.ensureVaultOpen(/*create=*/true); !opened) return fail(opened.error());
  // Tested after cleaning, so a label with nothing usable in it is also replaced by the site's
  // display name. The origin is known to be non-empty by now.
  if (cleanLabel.empty()) cleanLabel = credentialDisplayOrigin(normalizedOrigin);
  const vaultChange change = vault_->upsert(cleanLabel, normalizedOrigin, cleanUsername, password);
  if (change.failure) return fail(*change.failure);
  // The refresh lists the vault again, so it has to happen before hold goes out of scope.
  if (change.changed) refreshCredentialIndexFromVault();
  return change.changed;
}

result<bool> service::OfferCredentialSave(const bus::caller& caller, const std::string& origin,
                                          const std::string& username, const std::string& password) {
  // The empty label makes the shared method name the login after its origin.
  return offerCredentialSave(caller, "", origin, username, password);
}

result<bool> service::OfferCredentialSaveWithLabel(const bus::caller& caller, const std::string& label,
                                                   const std::string& origin, const std::string& username,
                                                   const std::string& password) {
  return offerCredentialSave(caller, label, origin, username, password);
}

}  // namespace qiro
