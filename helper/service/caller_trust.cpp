/*
 * Turns bus names into process IDs and bases trust on comparing them. trustedNamedVaultCaller
 * looks up the sender and the owner of the well-known name through connectionPID, and the settings
 * and keyboard checks in the header rest on it. foregroundCredentialPID is separate and asks the
 * compositor. The connection is borrowed and may be null, which makes each lookup fail.
 */
#include "helper/service/caller_trust.h"

#include <chrono>

#include <gio/gio.h>

namespace qiro {

result<uint32_t> callerTrust::connectionPID(const std::string& name) const {
  if (connection_ == nullptr || name.empty()) return fail("D-Bus connection is unavailable");
  auto reply = connection_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", bus::value(g_variant_new("(s)", name.c_str())),
                                 "(u)", std::chrono::milliseconds(-1));
  if (!reply) return fail(reply.error());
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  return pid;
}

bool callerTrust::trustedNamedVaultCaller(const std::string& sender, const std::string& wellKnownName) const {
  const auto callerPID = connectionPID(sender);
  // Zero is refused here, so two lookups that both gave 0 cannot count as a match.
  if (!callerPID || *callerPID == 0) return false;
  const auto ownerPID = connectionPID(wellKnownName);
  return ownerPID && *ownerPID == *callerPID;
}

result<int32_t> callerTrust::foregroundCredentialPID() const {
  if (connection_ == nullptr) return fail("no focused application");
  auto reply = connection_->call("org.nemomobile.lipstick", "/", "org.nemomobile.compositor",
                                 "privateTopmostWindowProcessId", bus::value(), "(i)", std::chrono::seconds(1));
  if (!reply) return fail("no focused application");
  gint32 pid = 0;
  g_variant_get(reply->get(), "(i)", &pid);
  if (pid <= 0) return fail("no focused application");
  return pid;
}

}  // namespace qiro
