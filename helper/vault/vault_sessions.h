#pragma once

// Short-lived vault sessions: one random token per caller (its unique bus name), valid for
// 120 seconds from creation and again from every successful validation. When the last session
// goes away the vault is locked.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "helper/base/error.h"

namespace qiro {

inline constexpr std::chrono::seconds vaultSessionLifetime{120};

class vaultSessions {
 public:
  using clock = std::chrono::steady_clock;
  using nowFunction = std::function<clock::time_point()>;

  // lockVault runs whenever the last session goes away, never with mu held. now is the clock
  // that session lifetimes are measured with.
  explicit vaultSessions(std::function<void()> lockVault, nowFunction now = clock::now);
  ~vaultSessions();
  vaultSessions(const vaultSessions&) = delete;
  vaultSessions& operator=(const vaultSessions&) = delete;

  // A new session for caller, replacing any earlier one; returns its token.
  result<std::string> create(const std::string& caller);
  // Ok when token is the caller's live session token (which then lives another 120 seconds);
  // otherwise "password vault authorization expired", locking the vault when no session is left.
  result<void> validate(const std::string& caller, std::string_view token);
  // Ends the caller's session when token is empty or equals it; locks the vault when no session
  // is left afterwards.
  void close(const std::string& caller, std::string_view token);
  // Whether the caller has a session that has not expired.
  bool hasLive(const std::string& caller);

  // Removes expired sessions; locks the vault when that removed the last one. The expiry worker
  // does this on its own when the earliest expiry comes.
  void dropExpired();
  // Locks the vault when no session is left.
  void lockWhenNoSessions();
  // Makes the expiry worker look at the clock again now (for a clock that jumps).
  void poke();

  // Stops the expiry worker and waits for it. Later calls do nothing; the sessions stay usable
  // but are then only expired when touched.
  void shutdown();

 private:
  struct session {
    std::string token;
    clock::time_point expires;
  };

  // Under mu: removes sessions whose expiry is not after now; returns how many went.
  size_t removeExpiredLocked(clock::time_point now);
  void eraseLocked(std::map<std::string, session>::iterator it);
  void expiryLoop();

  std::function<void()> lockVault_;
  nowFunction now_;

  std::mutex mu;
  std::map<std::string, session> sessions_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::thread worker_;
};

}  // namespace qiro
