#pragma once

// Short-lived vault sessions: one random token per caller (its unique bus name), valid for
// 120 seconds from creation and again from every successful validation. When the last session
// goes away the vault is locked.
//
// Lifetimes are measured on CLOCK_BOOTTIME, so time spent suspended counts.
//
// Opening the vault and locking it race: a caller that opens the vault and is about to create
// its session (or to save an offered login) must not see another caller decide "no session is
// left" and lock it in between. Such a caller holds a vaultHold from before the open until its
// session exists (or its work is done); every decision to lock re-checks, under one gate, that
// no session and no hold is left, and locks under that gate.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/clock.h"
#include "helper/base/error.h"

namespace qiro {

inline constexpr std::chrono::seconds vaultSessionLifetime{120};

class vaultSessions;

// Keeps the vault from being locked for want of sessions while it lives. Releasing the last
// hold locks the vault when no session is left.
class vaultHold {
 public:
  vaultHold() = default;
  vaultHold(vaultHold&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  vaultHold& operator=(vaultHold&& other) noexcept;
  vaultHold(const vaultHold&) = delete;
  vaultHold& operator=(const vaultHold&) = delete;
  ~vaultHold() { release(); }

  void release();

 private:
  friend class vaultSessions;
  explicit vaultHold(vaultSessions* owner) : owner_(owner) {}
  vaultSessions* owner_ = nullptr;
};

class vaultSessions {
 public:
  using clock = bootClock;
  using nowFunction = std::function<clock::time_point()>;

  // lockVault runs whenever the last session goes away (and no hold is left), never with mu
  // held. now is the clock that session lifetimes are measured with.
  explicit vaultSessions(std::function<void()> lockVault, nowFunction now = clock::now);
  ~vaultSessions();
  vaultSessions(const vaultSessions&) = delete;
  vaultSessions& operator=(const vaultSessions&) = delete;

  // Taken before opening the vault on behalf of a caller; see the file comment. It waits for a
  // lock already decided to finish, so an open after it never races that lock.
  vaultHold hold();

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
  // The callers that have a session (expired ones not yet removed included).
  std::vector<std::string> callers();

  // Removes expired sessions; locks the vault when that removed the last one. The expiry worker
  // does this on its own when the earliest expiry comes.
  void dropExpired();
  // Locks the vault when no session (and no hold) is left.
  void lockWhenNoSessions();
  // Makes the expiry worker look at the clock again now (for a clock that jumps).
  void poke();

  // Stops the expiry worker and waits for it. Later calls do nothing; the sessions stay usable
  // but are then only expired when touched.
  void shutdown();

  // The longest the expiry worker sleeps at a time. Its sleep runs on steady_clock, which stops
  // while the device is suspended; waking at least this often makes a session whose boot-time
  // expiry passed during suspend end within this long after resume.
  static constexpr std::chrono::seconds maxExpirySleep{5};

 private:
  friend class vaultHold;

  struct session {
    std::string token;
    clock::time_point expires;
  };

  // Under mu: removes sessions whose expiry is not after now; returns how many went.
  size_t removeExpiredLocked(clock::time_point now);
  void eraseLocked(std::map<std::string, session>::iterator it);
  // The one place that locks the vault: under gate_, drops expired sessions and locks when no
  // session and no hold is left.
  void lockIfIdle();
  void releaseHold();
  void expiryLoop();

  std::function<void()> lockVault_;
  nowFunction now_;

  // Serialises each decide-then-lock with the taking of holds. Taken before mu, never while
  // holding it.
  std::mutex gate_;
  std::mutex mu;
  std::map<std::string, session> sessions_;
  int holds_ = 0;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::thread worker_;
};

}  // namespace qiro
