#pragma once

#include <cstdint>
#include <string>

#include "helper/base/error.h"
#include "helper/bus/bus.h"

namespace qiro {

inline constexpr const char* settingsBusName = "com.jolla.settings";
inline constexpr const char* keyboardBusName = "com.jolla.keyboard";

// Recognises the Settings application and the keyboard by the process behind a caller's bus
// connection. Nothing is cached: every check asks the bus daemon afresh.
class callerTrust {
 public:
  explicit callerTrust(bus::connection* connection) : connection_(connection) {}

  // The process ID behind a unique or well-known bus name.
  result<uint32_t> connectionPID(const std::string& name) const;

  // Whether the caller's process is the process that owns the well-known name.
  bool trustedNamedVaultCaller(const std::string& sender, const std::string& wellKnownName) const;

  // The process whose window is on top, from the compositor (1-second deadline); any failure or a
  // value not above 0 is "no focused application".
  result<int32_t> foregroundCredentialPID() const;

  // The checks the protected methods apply before anything else.
  bool settings(const bus::caller& caller) const { return trustedNamedVaultCaller(caller.name, settingsBusName); }
  bool keyboard(const bus::caller& caller) const { return trustedNamedVaultCaller(caller.name, keyboardBusName); }
  bool settingsOrKeyboard(const bus::caller& caller) const { return settings(caller) || keyboard(caller); }

 private:
  bus::connection* connection_;
};

}  // namespace qiro
