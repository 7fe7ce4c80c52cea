#pragma once

// Device authentication: runs the device-authentication program, which asks the user for the
// device security code, one run at a time in the whole service.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

// Use saved logins (unlock the vault for the keyboard).
inline constexpr std::string_view savedLoginAction = "org.zell.qiro.keyboard.saved-login";
// Store a new login offered by the keyboard.
inline constexpr std::string_view saveLoginAction = "org.zell.qiro.keyboard.save-login";

inline constexpr std::chrono::seconds deviceAuthenticationDeadline{135};

class deviceAuthenticator {
 public:
  // The program under the libexec directory and the 135-second deadline.
  deviceAuthenticator();
  deviceAuthenticator(std::string program, std::chrono::nanoseconds deadline);
  deviceAuthenticator(const deviceAuthenticator&) = delete;
  deviceAuthenticator& operator=(const deviceAuthenticator&) = delete;

  // Asks the user to authenticate for action on behalf of the process pid (which must be known).
  // Waits for any other run to finish first. The program is killed when parent ends or the
  // deadline passes.
  result<void> authenticate(const context& parent, uint32_t pid, std::string_view action);

  // Keeps device authentications from overlapping. A caller that must hold it around more than
  // the run itself (the background save of an Android login) takes it and runs authenticateHeld.
  std::mutex& runMutex() { return vaultAuthRunMu; }
  // Runs the program without arguments under ctx while the caller holds runMutex(). The program's
  // outcome is the result: a non-zero exit is an error of kind exitStatus with its exit code (1:
  // the user refused), a failed start is the start error, an ended ctx is its error.
  result<void> authenticateHeld(const context& ctx);

 private:
  std::string program_;
  std::chrono::nanoseconds deadline_;
  std::mutex vaultAuthRunMu;
};

}  // namespace qiro
