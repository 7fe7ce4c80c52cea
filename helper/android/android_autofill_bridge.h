#pragma once

// The Android autofill bridge: a small HTTP interface on the loopback address through which the
// companion Android application asks for saved logins and offers new ones. The bridge keeps its
// configuration file, answers the companion, and holds at most one login request, which the
// keyboard and the Settings application reach through the bus methods.
//
// What the bridge needs from the rest of the service comes in as androidAutofillHooks, so that
// tests replace each piece.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "helper/android/android_autofill_state.h"
#include "helper/android/android_companion_origin.h"
#include "helper/android/android_login_request.h"
#include "helper/android/autofill_http_server.h"
#include "helper/base/clock.h"
#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/task_group.h"

namespace qiro {

inline constexpr uint16_t androidAutofillPort = 39767;
inline constexpr std::string_view androidAutofillActiveKey = "/sailfish/text_input/qiro_keyboard/androidAutofillActive";
// How long an unfinished request lives, and a finished one after its outcome.
inline constexpr std::chrono::seconds androidRequestLifetime{120};
inline constexpr std::chrono::seconds androidFinishedLifetime{10};
inline constexpr size_t androidMaxPasswordBytes = 4096;
inline constexpr size_t androidMaxUsernameBytes = 512;

// Everything the bridge uses from the service. A hook left empty means that piece is absent:
// the bridge then answers as the service does without it (noted for each hook).
struct androidAutofillHooks {
  // Reads a settings key as the settings tool prints it (the bridge trims it). Used once, at
  // creation, for the active flag. Absent: reads as unset.
  std::function<result<std::string>(std::string_view key)> readSetting;
  // Writes "true" or "false" to a settings key; failures are ignored. Absent: nothing written.
  std::function<result<void>(std::string_view key, std::string_view value)> writeSetting;
  // Saved logins for an origin in the credential match index (0 without an index); readable
  // while the vault is locked. Absent: 0.
  std::function<int64_t(std::string_view origin)> credentialCount;
  // Whether password saving is allowed now. Absent: never.
  std::function<bool()> savingAllowed;
  // Device authentication for a save, run under the save's context; an error of kind exitStatus
  // with exit code 1 means the user refused. Absent: authentication is unavailable.
  std::function<result<void>(const context& ctx)> authenticateSave;
  // Stores an authenticated save request's login in the vault. Absent: the save fails.
  std::function<result<void>(const androidLoginRequest& request)> commitSave;
  // Display label of a login saved for a package and origin. Absent: empty (the vault then
  // labels the login by its origin).
  std::function<std::string(std::string_view packageName, std::string_view origin)> label;
  // Whether the service has a bus connection. Absent: no connection.
  std::function<bool()> busAvailable;
  // Opens Android's autofill-provider picker (launchIntent of com.jolla.apkd) within ctx, which
  // carries a 3-second limit. Absent: unavailable.
  std::function<result<void>(const context& ctx)> openAutofillSettings;
  // Emits the androidAutofillRequested signal so that the keyboard fetches a fill request.
  std::function<void()> emitRequested;
  // What the browser-origin probe reports as the origin the Android browser packageName shows
  // (trimmed; "" for no answer). It keeps its own 2-second limit. Absent: never an answer.
  std::function<std::string(std::string_view packageName)> companionOrigin;
  // Whether a package is a Firefox-family browser. Absent: none is.
  androidFirefoxPredicate isFirefoxPackage;
  // Held for the whole background save so that its device authentication never overlaps the
  // vault's own. Absent: nothing to hold.
  std::mutex* vaultAuthRunMu = nullptr;
  // The clock of request expiry. Absent: CLOCK_BOOTTIME.
  std::function<bootClock::time_point()> now;
};

struct androidAutofillBridgeOptions {
  uint16_t port = androidAutofillPort;  // 0 picks a free port (tests), see listeningPort()
  // Deadlines and caps of the HTTP server; its port is the one above.
  autofillHttpServerOptions server;
  // While the bridge is enabled but its port is taken (another program held it at start), the
  // port is tried again in the background: first after listenRetry, then each time after twice
  // the previous wait, at most listenRetryLimit.
  std::chrono::milliseconds listenRetry{2000};
  std::chrono::milliseconds listenRetryLimit{10000};
};

class androidAutofillBridge {
 public:
  ~androidAutofillBridge();
  androidAutofillBridge(const androidAutofillBridge&) = delete;
  androidAutofillBridge& operator=(const androidAutofillBridge&) = delete;

  // Switches the listener and the stored flag. Enabling makes the token on first use (32 random
  // bytes); a port that cannot be taken gives "Android autofill bridge port is unavailable" and a
  // configuration that cannot be written gives the write error, both leaving the previous state.
  // When that previous state is enabled (as loaded at start), the port is tried again in the
  // background until it listens (see androidAutofillBridgeOptions::listenRetry).
  // Disabling clears active, drops the pending request, stops trying the port and closes every
  // connection.
  result<void> setEnabled(bool enabled);
  // Drops the pending request and stops the listener, the port retries, the timers and the
  // background saves, joining them all; the stored flag is kept. Later calls do nothing.
  void close();

  // The HTTP handler: every request of the companion.
  autofillHttpResponse handle(const autofillHttpRequest& request);

  // The origin packageName may ask for (see androidCompanionOrigin); for a Firefox-family
  // browser the claimed web origin is confirmed with what the browser shows. "" when not allowed.
  std::string companionOrigin(std::string_view packageName, std::string_view origin) const;

  // The background save of a presented save request, after device authentication; ctx ends at
  // the request's expiry or when the request is dropped.
  void saveInBackground(const context& ctx, const std::string& id);

  // Drops the pending request whose id is id, expired or not; nothing for an empty id.
  void closeRequest(std::string_view id);
  // A unique bus name has left the bus: an unfinished request it claimed is unclaimed again, so
  // that the next keyboard (or Settings) connection may claim it.
  void ownerVanished(const std::string& uniqueName);
  // The unique bus name that claimed the unfinished pending request; "" when none.
  std::string claimOwner();
  // Calls closeRequest(id) after delay (on one timer thread of the bridge, stopped by close).
  void closeLater(std::string id, std::chrono::steady_clock::duration delay);

  // The bridge's mutex: guards the state, active, the pending request and the toast cancel
  // function. The *Locked members below need it held.
  std::mutex mu;

  // The pending request, after dropping it when expired, when id is empty or equals its id;
  // nullptr otherwise. Valid while mu stays held.
  androidLoginRequest* pendingLocked(std::string_view id);
  // Cancels the pending request's background save, wipes its user name and password and drops it.
  void clearPendingLocked();
  const androidAutofillState& stateLocked() const { return state_; }
  bool activeLocked() const { return active_; }
  // Whether the listener is open: the companion can reach the bridge only then.
  bool listeningLocked() const { return server_ != nullptr; }
  void setActiveLocked(bool active) { active_ = active; }
  // Cancels the running setup hint, if any.
  std::function<void()>& toastCancelLocked() { return toastCancel_; }

  // The clock of request expiry.
  bootClock::time_point now() const;
  // The port the listener is bound to, while it listens.
  std::optional<uint16_t> listeningPort();
  // Full path of the configuration file.
  const std::string& path() const { return path_; }

 private:
  friend result<std::unique_ptr<androidAutofillBridge>> newAndroidAutofillBridge(
      const std::string& dataDirectory, androidAutofillHooks hooks, androidAutofillBridgeOptions options);
  androidAutofillBridge(std::string path, androidAutofillHooks hooks, androidAutofillBridgeOptions options);

  // Opens the listener on the configured port; caller holds mu and no server runs.
  result<void> listenLocked();
  // Starts the background port retry unless it runs already or is not needed; called without mu.
  void startListenRetry();
  // Ends the background port retry and joins it; called without mu once the reason it stops
  // (disabled, listening or closed) is set.
  void stopListenRetry();
  void listenRetryLoop();
  bool savingAllowed() const;
  bool tokenMatchesLocked(std::string_view authorization) const;
  void writeActive(bool active) const;
  autofillHttpResponse dispatch(std::string_view path, androidBridgeBody& body, const autofillHttpRequest& request);
  autofillHttpResponse onStatus(const androidBridgeBody& body);
  autofillHttpResponse onSettings(const autofillHttpRequest& request);
  autofillHttpResponse onMatch(const androidBridgeBody& body);
  autofillHttpResponse onRequest(androidBridgeBody& body);
  autofillHttpResponse onPresent(const androidBridgeBody& body);
  autofillHttpResponse onResult(const androidBridgeBody& body);
  autofillHttpResponse onCancel(const androidBridgeBody& body);
  void timerLoop();
  void pruneTimers();

  const std::string path_;
  const androidAutofillHooks hooks_;
  const androidAutofillBridgeOptions options_;

  // Guarded by mu.
  androidAutofillState state_;
  bool active_ = false;
  std::unique_ptr<autofillHttpServer> server_;
  std::optional<androidLoginRequest> pending_;
  std::function<void()> toastCancel_;
  bool closed_ = false;
  bool retrying_ = false;  // the port retry loop runs; cleared by the loop as its last step
  // Wakes the port retry loop (waits with mu) when it may stop.
  std::condition_variable retryWake_;
  // Guards retryThread_ alone; taken before mu, never by the retry loop itself.
  std::mutex retryThreadMu_;
  std::thread retryThread_;

  // The port Host headers must name: the configured one, or the one last bound when that was 0.
  std::atomic<uint16_t> hostPort_;

  // Scheduled closeRequest calls.
  std::mutex timerMu_;
  std::condition_variable timerWake_;
  struct timer {
    std::chrono::steady_clock::time_point when;
    uint64_t sequence;
    std::string id;
  };
  std::vector<timer> timers_;
  uint64_t nextTimer_ = 0;
  bool timerStop_ = false;
  std::thread timerThread_;

  taskGroup saves_;
};

// Builds the bridge and loads the configuration from dataDirectory/android-autofill.json (see
// loadAndroidAutofillState); when it is enabled, active is read from the settings key
// androidAutofillActive. The listener is not opened: the caller calls setEnabled(true) when the
// loaded state says enabled (stateLocked().enabled).
result<std::unique_ptr<androidAutofillBridge>> newAndroidAutofillBridge(const std::string& dataDirectory,
                                                                        androidAutofillHooks hooks,
                                                                        androidAutofillBridgeOptions options = {});

}  // namespace qiro
