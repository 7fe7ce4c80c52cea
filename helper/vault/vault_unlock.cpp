/*
 * Runs each accepted unlock on its own thread and tracks it in two places: requests_ says which
 * handshake a caller currently owns, tasks_ holds the threads still to be joined. begin()
 * registers and starts one; run() authenticates, opens the session and reports. Cancelling removes
 * the map entry and ends the context; run() later finds its entry gone, sends nothing and closes a
 * session it opened. Whoever removes the entry under mu decides the outcome, so a handshake is
 * either cancelled or completed.
 */
#include "helper/vault/vault_unlock.h"

#include <utility>

#include "helper/base/crypto.h"
#include "helper/base/log.h"
#include "helper/vault/device_authentication.h"

namespace qiro {

bool validVaultUnlockRequest(std::string_view requestId) noexcept {
  if (requestId.empty() || requestId.size() > 64) return false;
  for (char c : requestId) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

vaultUnlockHandshakes::vaultUnlockHandshakes(vaultUnlockHooks hooks, std::chrono::nanoseconds deadline)
    : hooks_(std::move(hooks)), deadline_(deadline) {}

vaultUnlockHandshakes::~vaultUnlockHandshakes() { shutdown(); }

void vaultUnlockHandshakes::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // finished is stored after run() has returned, so this join is brief and cannot deadlock on
    // mu, which is held here.
    if (it->finished.load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

result<void> vaultUnlockHandshakes::begin(const std::string& caller, const std::string& requestId) {
  if (!validVaultUnlockRequest(requestId)) return fail("trusted keyboard authorization required");
  auto pid = hooks_.pidOf(caller);
  if (!pid || *pid == 0) return fail("keyboard unavailable");

  auto req = std::make_shared<request>(request{requestId, context::background().withTimeout(deadline_)});
  std::lock_guard lock(mu);
  reapLocked();
  if (stopping_) {
    req->ctx.cancel();
    return fail("keyboard unavailable");
  }
  if (requests_.contains(caller)) {
    req->ctx.cancel();
    return fail("authorization already in progress");
  }
  requests_.emplace(caller, req);
  // The thread keeps a reference to its list element. std::list keeps it valid when other elements
  // are erased and when shutdown() swaps the list.
  auto& t = tasks_.emplace_back();
  t.thread = std::thread([this, caller, req, p = *pid, &t] {
    run(caller, req, p);
    t.finished.store(true);
  });
  return {};
}

bool vaultUnlockHandshakes::cancel(const std::string& caller, std::string_view requestId) {
  std::shared_ptr<request> req;
  {
    std::lock_guard lock(mu);
    auto it = requests_.find(caller);
    // A late cancel for an older request ID must not end the caller's newer handshake.
    if (it == requests_.end() || it->second->id != requestId) return false;
    req = std::move(it->second);
    requests_.erase(it);
  }
  req->ctx.cancel();
  return true;
}

void vaultUnlockHandshakes::cancelCaller(const std::string& caller) {
  std::shared_ptr<request> req;
  {
    std::lock_guard lock(mu);
    auto it = requests_.find(caller);
    if (it == requests_.end()) return;
    req = std::move(it->second);
    requests_.erase(it);
  }
  req->ctx.cancel();
}

std::vector<std::string> vaultUnlockHandshakes::callers() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  out.reserve(requests_.size());
  for (const auto& entry : requests_) out.push_back(entry.first);
  return out;
}

void vaultUnlockHandshakes::shutdown() {
  std::list<task> tasks;
  std::map<std::string, std::shared_ptr<request>> requests;
  {
    std::lock_guard lock(mu);
    stopping_ = true;
    requests.swap(requests_);
    tasks.swap(tasks_);
  }
  for (auto& [caller, req] : requests) req->ctx.cancel();
  // Joined outside mu, because run() locks mu before it ends; holding it here would block both
  // sides forever.
  for (auto& t : tasks) t.thread.join();
}

void vaultUnlockHandshakes::run(const std::string& caller, const std::shared_ptr<request>& req,
                                uint32_t pid) {
  const context& ctx = req->ctx;
  std::string androidRequest;
  if (hooks_.suspendAndroid) androidRequest = hooks_.suspendAndroid(caller);

  std::string token;
  auto authenticated = hooks_.authenticate(ctx, pid, savedLoginAction);
  if (authenticated && !ctx.done()) {
    // The caller's name may have passed to another process during authentication, so the process
    // ID must still be the authenticated one.
    auto again = hooks_.pidOf(caller);
    if (again && *again == pid) {
      if (auto made = hooks_.unlockVaultSession(caller)) token = std::move(*made);
    }
  }
  if (ctx.done() && !token.empty()) {
    hooks_.closeSession(caller, token);
    cleanse(token);
  }

  bool current = false;
  {
    std::lock_guard lock(mu);
    auto it = requests_.find(caller);
    // Compares the request object, not just the caller: after a cancel the same caller may already
    // have a new handshake registered, which this task must leave alone.
    if (it != requests_.end() && it->second == req) {
      current = true;
      requests_.erase(it);
    }
  }

  if (current) {
    if (!token.empty() && hooks_.restoreAndroid) hooks_.restoreAndroid(caller, androidRequest);
    auto sent = hooks_.sendCompletion(caller, req->id, token);
    if (!sent) {
      logf("could not send vault unlock completion: {}", sent.error().message());
      if (!token.empty()) hooks_.closeSession(caller, token);
    }
  } else if (!token.empty()) {
    hooks_.closeSession(caller, token);
  }
  cleanse(token);
  ctx.cancel();
}

}  // namespace qiro
