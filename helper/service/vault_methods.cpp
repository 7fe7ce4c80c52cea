// Bus methods of the vault key, vault sessions and device authentication.

#include "helper/base/context.h"
#include "helper/base/crypto.h"
#include "helper/service/service.h"
#include "helper/storage/secure_file_codec.h"

namespace qiro {

// The hold spans the open and the new session: a caller deciding meanwhile that no session is
// left cannot lock the vault under the token about to be handed out.
result<std::string> service::openVaultSession(const std::string& caller, bool create) {
  vaultHold hold = sessions_.hold();
  if (auto opened = vaultKeys_.ensureVaultOpen(create); !opened) return fail(opened.error());
  // Releasing the hold after a failure locks the vault unless another session keeps it open.
  auto token = sessions_.create(caller);
  if (!token) return token;
  // A caller that left the bus while its call ran has had its sessions ended already (owner
  // watch); the session just made would outlive it. Still on the bus now means the watch will
  // end this session when it leaves.
  if (auto present = trust_.connectionPID(caller); !present) {
    sessions_.close(caller, *token);
    cleanse(*token);
    return fail(present.error());
  }
  return token;
}

result<std::string> service::initializeVaultSession(const bus::caller& caller) {
  return openVaultSession(caller.name, /*create=*/true);
}

result<std::string> service::unlockVaultSession(const std::string& caller) {
  return openVaultSession(caller, /*create=*/false);
}

result<void> service::authenticateVault(const bus::caller& caller) {
  const bool settings = trust_.settings(caller);
  if (!settings && !trust_.keyboard(caller)) {
    return fail("password vault access is restricted to QIRO Settings and the keyboard");
  }
  if (settings) return fail("Settings must use its in-page device authentication flow");
  const auto pid = trust_.connectionPID(caller.name);
  if (!pid || *pid == 0) return fail("could not identify the keyboard for device authentication");
  return deviceAuth_.authenticate(context::background(), *pid, savedLoginAction);
}

result<std::string> service::VaultStatus(const bus::caller& caller) {
  sessions_.dropExpired();
  if (sessions_.hasLive(caller.name)) return std::string("unlocked");
  sessions_.lockWhenNoSessions();
  return std::string(secureFileCodec::encryptedPath(vault_->filePath()) ? "locked" : "not_initialized");
}

result<std::string> service::InitializeVault(const bus::caller& caller) {
  if (auto authenticated = authenticateVault(caller); !authenticated) return fail(authenticated.error());
  return initializeVaultSession(caller);
}

result<std::string> service::UnlockVault(const bus::caller& caller) {
  if (auto authenticated = authenticateVault(caller); !authenticated) return fail(authenticated.error());
  return unlockVaultSession(caller.name);
}

result<std::string> service::InitializeVaultFromAuthenticatedSettings(const bus::caller& caller) {
  if (!trust_.settings(caller)) return fail("authenticated Settings access required");
  return initializeVaultSession(caller);
}

result<std::string> service::UnlockVaultFromAuthenticatedSettings(const bus::caller& caller) {
  if (!trust_.settings(caller)) return fail("authenticated Settings access required");
  return unlockVaultSession(caller.name);
}

result<bool> service::LockVault(const bus::caller& caller, const std::string& token) {
  sessions_.close(caller.name, token);
  return true;
}

result<bool> service::BeginVaultUnlock(const bus::caller& caller, const std::string& requestId) {
  if (!trust_.keyboard(caller) || !validVaultUnlockRequest(requestId)) {
    return fail("trusted keyboard authorization required");
  }
  if (auto begun = unlocks_.begin(caller.name, requestId); !begun) return fail(begun.error());
  return true;
}

result<bool> service::CancelVaultUnlock(const bus::caller& caller, const std::string& requestId) {
  if (!trust_.keyboard(caller)) return fail("trusted keyboard authorization required");
  return unlocks_.cancel(caller.name, requestId);
}

// Settings never has a keyboard request to approve: the approval slot stays empty.
result<bool> service::AuthenticateVaultForKeyboard(const bus::caller& caller, const std::string&) {
  if (!trust_.settings(caller)) return fail("trusted Settings access required");
  return fail("vault authentication request expired");
}

result<std::string> service::PendingVaultAuthentication(const bus::caller&) { return std::string(); }

result<bool> service::CompleteVaultAuthentication(const bus::caller&, const std::string&) { return false; }

result<bool> service::CancelVaultAuthentication(const bus::caller&, const std::string&) { return false; }

}  // namespace qiro
