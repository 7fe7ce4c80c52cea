#pragma once

// The asynchronous unlock handshake: the keyboard begins an unlock with a request identifier,
// the service authenticates the user in a task of its own, opens a vault session and sends the
// token (or an empty one on any failure) back to the caller that began the request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/error.h"

namespace qiro {

// 1 to 64 bytes, each a digit, a lower-case letter a-z or "-".
bool validVaultUnlockRequest(std::string_view requestId) noexcept;

// What the handshake needs from the rest of the service.
struct vaultUnlockHooks {
  // The caller's process ID (0 or an error when unknown).
  std::function<result<uint32_t>(const std::string& caller)> pidOf;
  // Device authentication for (context, process ID, action).
  std::function<result<void>(const context&, uint32_t, std::string_view)> authenticate;
  // Opens the vault and creates the caller's session; returns its token.
  std::function<result<std::string>(const std::string& caller)> unlockVaultSession;
  std::function<void(const std::string& caller, const std::string& token)> closeSession;
  // Sends VaultUnlockCompleted(requestId, token) to the caller alone.
  std::function<result<void>(const std::string& caller, const std::string& requestId,
                             const std::string& token)>
      sendCompletion;
  // Optional: holds back the caller's pending Android fill request during the handshake and
  // returns its ID ("" when none); restore gives it back after a successful unlock.
  std::function<std::string(const std::string& caller)> suspendAndroid;
  std::function<void(const std::string& caller, const std::string& androidRequestId)> restoreAndroid;
};

class vaultUnlockHandshakes {
 public:
  explicit vaultUnlockHandshakes(vaultUnlockHooks hooks,
                                 std::chrono::nanoseconds deadline = std::chrono::seconds(135));
  ~vaultUnlockHandshakes();
  vaultUnlockHandshakes(const vaultUnlockHandshakes&) = delete;
  vaultUnlockHandshakes& operator=(const vaultUnlockHandshakes&) = delete;

  // Starts the caller's handshake. The caller's trust is checked before. Errors: "trusted
  // keyboard authorization required" (malformed request ID), "keyboard unavailable",
  // "authorization already in progress".
  result<void> begin(const std::string& caller, const std::string& requestId);
  // Abandons the caller's handshake with exactly this request ID, killing a running
  // authentication; no completion is sent. False when there was none.
  bool cancel(const std::string& caller, std::string_view requestId);
  // Abandons whatever handshake the caller has (it left the bus), like cancel.
  void cancelCaller(const std::string& caller);
  // The callers whose handshake is running.
  std::vector<std::string> callers();

  // Cancels every handshake (sending nothing) and waits for their tasks. Later begins fail.
  void shutdown();

 private:
  struct request {
    std::string id;
    context ctx;
  };
  struct task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void run(const std::string& caller, const std::shared_ptr<request>& req, uint32_t pid);
  // Under mu: joins the tasks that have finished.
  void reapLocked();

  vaultUnlockHooks hooks_;
  std::chrono::nanoseconds deadline_;

  std::mutex mu;  // vaultUnlockMu: guards requests_, tasks_ and stopping_
  std::map<std::string, std::shared_ptr<request>> requests_;
  std::list<task> tasks_;
  bool stopping_ = false;
};

}  // namespace qiro
