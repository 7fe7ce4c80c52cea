/*
 * Keeps one expiring token per caller and runs the lock callback once neither sessions nor holds
 * are left. The map, the hold count and the flags are guarded by mu; operations that may leave the
 * vault idle release mu and then go through lockIfIdle, which takes gate_ first and mu second. A
 * worker thread removes expired sessions by the same path, so expiry needs no caller.
 */
#include "helper/vault/vault_sessions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "helper/base/crypto.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

constexpr std::string_view expiredText = "password vault authorization expired";

bool sameToken(const std::string& stored, std::string_view given) {
  // The sizes must match first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not reveal where they differ.
  return !given.empty() && stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
}

}  // namespace

vaultSessions::vaultSessions(std::function<void()> lockVault, nowFunction now)
    : lockVault_(std::move(lockVault)), now_(std::move(now)) {
  // Started in the body, when all members the loop uses have been built.
  worker_ = std::thread([this] { expiryLoop(); });
}

// Holds point back to this object, so they must be released before it goes.
vaultSessions::~vaultSessions() {
  shutdown();
  std::lock_guard lock(mu);
  for (auto& [caller, s] : sessions_) cleanse(s.token);
}

void vaultSessions::shutdown() {
  {
    std::lock_guard lock(mu);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined without mu, which the worker needs to see stopping_. The lock callback must not call
  // this, as it can run on the worker itself.
  if (worker_.joinable()) worker_.join();
}

void vaultSessions::eraseLocked(std::map<std::string, session>::iterator it) {
  cleanse(it->second.token);
  sessions_.erase(it);
}

size_t vaultSessions::removeExpiredLocked(clock::time_point now) {
  size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session ends exactly at its expiry: created at 0 s, it is gone at 120 s.
    if (it->second.expires <= now) {
      auto next = std::next(it);
      eraseLocked(it);
      it = next;
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

vaultHold& vaultHold::operator=(vaultHold&& other) noexcept {
  if (this != &other) {
    // Ends the hold this object had; the one moved in is already counted, so holds_ stays
    // unchanged.
    release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void vaultHold::release() {
  if (owner_ == nullptr) return;
  vaultSessions* owner = owner_;
  // Cleared first, so a later release or the destructor cannot count down twice.
  owner_ = nullptr;
  owner->releaseHold();
}

vaultHold vaultSessions::hold() {
  std::lock_guard gate(gate_);
  std::lock_guard lock(mu);
  ++holds_;
  return vaultHold(this);
}

void vaultSessions::releaseHold() {
  {
    std::lock_guard lock(mu);
    --holds_;
  }
  lockIfIdle();
}

// Can run the callback again while idle, so the callback must tolerate an already locked vault. It
// must not take or release a hold, since gate_ is not recursive.
void vaultSessions::lockIfIdle() {
  std::lock_guard gate(gate_);
  bool idle = false;
  {
    std::lock_guard lock(mu);
    removeExpiredLocked(now_());
    idle = sessions_.empty() && holds_ == 0;
  }
  // Still under the gate: no hold can be taken (and no vault opened under one) until the lock
  // is done.
  if (idle && lockVault_) lockVault_();
}

result<std::string> vaultSessions::create(const std::string& caller) {
  // Done before the map is touched, so a failure leaves the caller's earlier session intact.
  auto token = randomID();
  if (!token) return fail(token.error());
  {
    std::lock_guard lock(mu);
    const auto now = now_();
    removeExpiredLocked(now);
    auto it = sessions_.find(caller);
    // The old entry must go first, because emplace does not overwrite an existing key.
    if (it != sessions_.end()) eraseLocked(it);
    sessions_.emplace(caller, session{*token, now + vaultSessionLifetime});
  }
  wake_.notify_all();
  return token;
}

result<void> vaultSessions::validate(const std::string& caller, std::string_view token) {
  {
    std::lock_guard lock(mu);
    const auto now = now_();
    removeExpiredLocked(now);
    auto it = sessions_.find(caller);
    if (it != sessions_.end() && sameToken(it->second.token, token)) {
      // Validated at 119 s, a session now lasts until 239 s.
      it->second.expires = now + vaultSessionLifetime;
      return {};
    }
  }
  lockIfIdle();
  return fail(std::string(expiredText));
}

void vaultSessions::close(const std::string& caller, std::string_view token) {
  {
    std::lock_guard lock(mu);
    auto it = sessions_.find(caller);
    if (it != sessions_.end() && (token.empty() || sameToken(it->second.token, token))) {
      eraseLocked(it);
    }
  }
  lockIfIdle();
}

bool vaultSessions::hasLive(const std::string& caller) {
  std::lock_guard lock(mu);
  auto it = sessions_.find(caller);
  return it != sessions_.end() && it->second.expires > now_();
}

std::vector<std::string> vaultSessions::callers() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  out.reserve(sessions_.size());
  for (const auto& entry : sessions_) out.push_back(entry.first);
  return out;
}

void vaultSessions::dropExpired() {
  bool emptied = false;
  {
    std::lock_guard lock(mu);
    // Requiring a removal keeps calls on an already empty map from locking again.
    emptied = removeExpiredLocked(now_()) > 0 && sessions_.empty();
  }
  if (emptied) lockIfIdle();
}

void vaultSessions::lockWhenNoSessions() { lockIfIdle(); }

void vaultSessions::poke() {
  {
    std::lock_guard lock(mu);
    poked_ = true;
  }
  wake_.notify_all();
}

// One worker does the work of every session's expiry task. Expiries are boot-clock times; the
// wait itself runs on steady_clock, so the worker sleeps until the earliest expiry but never
// longer than maxExpirySleep, and after every wake-up compares with the boot clock again. A
// validation that pushed an expiry further only makes it wake early and sleep again.
void vaultSessions::expiryLoop() {
  std::unique_lock lock(mu);
  while (!stopping_) {
    const auto now = now_();
    if (removeExpiredLocked(now) > 0 && sessions_.empty()) {
      // lockIfIdle takes gate_ before mu, so keeping mu here could deadlock.
      lock.unlock();
      lockIfIdle();
      lock.lock();
      continue;
    }
    // mu has been held since the clock was read, so no poke is lost between that reading and this
    // reset.
    poked_ = false;
    if (sessions_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || poked_ || !sessions_.empty(); });
      continue;
    }
    auto earliest = sessions_.begin()->second.expires;
    for (const auto& [caller, s] : sessions_) earliest = std::min(earliest, s.expires);
    const auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(earliest - now);
    // With 120 s left this sleeps 5 s; with 3 s left, 3 s.
    wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(remaining, maxExpirySleep),
                   [this] { return stopping_ || poked_; });
  }
}

}  // namespace qiro
