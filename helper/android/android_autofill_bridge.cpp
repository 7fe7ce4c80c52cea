/*
 * Answers a companion app's HTTP requests on the loopback address and keeps at most one login
 * request, to fill or to save, pending at a time. handle() checks the caller and decodes the body,
 * then dispatch() picks the handler. A fill is announced through a hook and polled with
 * onResult(); a save waits for onPresent(), which starts device authentication and the commit in
 * the background, and onResult() then hands out the outcome once. The mutex mu guards the stored
 * state, the listener and the pending request, and methods ending in Locked expect it held.
 * Threads are joined without mu, since they may need it to finish. A timer thread drops requests
 * that nobody collects.
 */
#include "helper/android/android_autofill_bridge.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

constexpr size_t maxBodyBytes = 16384;
constexpr std::string_view bearerPrefix = "Bearer ";
constexpr std::chrono::seconds settingsTimeLimit{3};
constexpr const char* portUnavailable = "Android autofill bridge port is unavailable";
// Timers kept before those of requests that are gone are pruned.
constexpr size_t timersBeforePruning = 8;

autofillHttpResponse failure(int status, std::string_view text) {
  autofillHttpResponse response;
  response.status = status;
  response.headers = {{"Cache-Control", "no-store"},
                      {"Content-Type", "text/plain; charset=utf-8"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body.reserve(text.size() + 1);
  response.body.append(text);
  response.body.push_back('\n');
  return response;
}

// Marked no-store because onResult() sends login records through here.
autofillHttpResponse answerBody(std::string body) {
  autofillHttpResponse response;
  response.status = 200;
  response.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}};
  response.body = std::move(body);
  return response;
}

// A small answer: its keys come out in ascending order, then a newline.
autofillHttpResponse answer(const nlohmann::json& object) {
  auto encoded = goJSON(object);
  if (!encoded) return failure(500, "internal error");
  encoded->push_back('\n');
  return answerBody(std::move(*encoded));
}

// Wipes a string when it goes out of scope.
struct wipeOnExit {
  // A reference, so the wiper must be declared after its string: it is then destroyed first, while
  // the string still exists.
  std::string& s;
  ~wipeOnExit() { cleanse(s); }
};

}  // namespace

androidAutofillBridge::androidAutofillBridge(std::string path, androidAutofillHooks hooks,
                                             androidAutofillBridgeOptions options)
    : path_(std::move(path)), hooks_(std::move(hooks)), options_(std::move(options)), hostPort_(options_.port) {
  // Started in the body, when all members the loop uses have been built.
  timerThread_ = std::thread([this] { timerLoop(); });
}

androidAutofillBridge::~androidAutofillBridge() {
  // The threads must have ended before the token is wiped.
  close();
  std::lock_guard<std::mutex> lock(mu);
  state_.wipe();
}

result<std::unique_ptr<androidAutofillBridge>> newAndroidAutofillBridge(const std::string& dataDirectory,
                                                                        androidAutofillHooks hooks,
                                                                        androidAutofillBridgeOptions options) {
  // Only loads what is stored: even when that says enabled, nothing listens until setEnabled(true)
  // is called. A state that cannot be loaded gives an error and no bridge.
  std::string path = joinPath(dataDirectory, androidAutofillStateFile);
  auto state = loadAndroidAutofillState(path);
  if (!state) return fail(state.error());
  bool active = false;
  // The active flag is looked up only for an enabled bridge; a failed read or a value other than
  // "true" counts as inactive.
  if (state->enabled && hooks.readSetting) {
    auto value = hooks.readSetting(androidAutofillActiveKey);
    active = value && trimSpace(*value) == "true";
  }
  std::unique_ptr<androidAutofillBridge> bridge(
      new androidAutofillBridge(std::move(path), std::move(hooks), std::move(options)));
  std::lock_guard<std::mutex> lock(bridge->mu);
  bridge->state_ = std::move(*state);
  bridge->active_ = active;
  return bridge;
}

bootClock::time_point androidAutofillBridge::now() const { return hooks_.now ? hooks_.now() : bootClock::now(); }

// Without the hook saving is off.
bool androidAutofillBridge::savingAllowed() const { return hooks_.savingAllowed && hooks_.savingAllowed(); }

void androidAutofillBridge::writeActive(bool active) const {
  // The outcome is ignored: active_ in memory stands even when the setting could not be written.
  if (hooks_.writeSetting) (void)hooks_.writeSetting(androidAutofillActiveKey, active ? "true" : "false");
}

std::optional<uint16_t> androidAutofillBridge::listeningPort() {
  std::lock_guard<std::mutex> lock(mu);
  if (!server_) return std::nullopt;
  return server_->port();
}

// Needs mu held. On failure server_ and hostPort_ stay as they were, so callers can simply try
// again. The handler captures this, so the server has to be joined before the bridge goes away.
result<void> androidAutofillBridge::listenLocked() {
  autofillHttpServerOptions serverOptions = options_.server;
  serverOptions.port = options_.port;
  auto server = autofillHttpServer::start(serverOptions, [this](const autofillHttpRequest& r) { return handle(r); });
  if (!server) return fail(server.error());
  server_ = std::move(*server);
  // The port really bound, which handle() compares with the Host header without taking mu.
  hostPort_ = server_->port();
  return {};
}

// Works in the order token, listener, stored state, and undoes the earlier steps when a later one
// fails. Repeating the current setting is allowed: an existing token and a running listener are
// kept.
result<void> androidAutofillBridge::setEnabled(bool enabled) {
  std::unique_ptr<autofillHttpServer> stopped;
  result<void> outcome;
  bool retryListen = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed_) return fail("Android autofill bridge is closed");
    const bool previousEnabled = state_.enabled;
    std::string previousToken = state_.token;
    // Wipes the copy on each way out, the early return for failed random bytes included.
    wipeOnExit wipePrevious{previousToken};
    auto restore = [&] {
      state_.enabled = previousEnabled;
      cleanse(state_.token);
      state_.token = previousToken;
    };

    // The token is made once and outlives disabling, so a companion that has it can go on using it
    // after the bridge is enabled again. The 32 random bytes become 64 hex digits.
    if (enabled && state_.token.empty()) {
      std::array<unsigned char, 32> bytes{};
      auto drawn = randomBytes(bytes);
      if (!drawn) return fail(drawn.error());
      std::string token = hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      cleanse(bytes.data(), bytes.size());
      state_.token = std::move(token);
    }
    bool started = false;
    bool portTaken = false;
    if (enabled && !server_) {
      if (auto listening = listenLocked(); !listening) {
        logf("Android autofill listener: {}", listening.error().message());
        // Puts back the earlier enabled value: a bridge that was already enabled stays so and goes
        // on to retry, one that was disabled stays disabled and does not.
        restore();
        portTaken = true;
        outcome = fail(portUnavailable);
      } else {
        started = true;
      }
    }
    if (!portTaken) {
      state_.enabled = enabled;
      // Saved before anything is torn down: if disabling cannot be stored, the bridge stays
      // enabled, listening and with its pending request.
      auto persisted = saveAndroidAutofillState(path_, state_);
      if (!persisted) {
        // Only a listener started by this call is stopped; one that was already running keeps
        // serving.
        if (started) {
          stopped = std::move(server_);
          stopped->stop();
        }
        restore();
        outcome = fail(persisted.error());
      } else if (!enabled) {
        active_ = false;
        clearPendingLocked();
        if (server_) {
          stopped = std::move(server_);
          stopped->stop();
        }
      }
    }
    // Still enabled without a listener (the port was taken when the stored state was switched
    // on at start): listen as soon as the port is free.
    retryListen = state_.enabled && !server_;
  }
  // Decided under mu but acted on after its release, because both retry functions take
  // retryThreadMu_ first and startListenRetry() then locks mu itself.
  if (retryListen) {
    startListenRetry();
  } else {
    // Disabled or listening: a retry still waiting ends at once.
    stopListenRetry();
  }
  // Handlers still running may be waiting for mu: the connection threads are joined without it.
  if (stopped) stopped->join();
  return outcome;
}

void androidAutofillBridge::startListenRetry() {
  std::lock_guard<std::mutex> threadLock(retryThreadMu_);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Checked again because the state may have changed since the caller let go of mu. Setting
    // retrying_ before the thread exists makes a second caller return here.
    if (retrying_ || closed_ || !state_.enabled || server_) return;
    retrying_ = true;
  }
  // An earlier loop has ended: it cleared retrying_ as its last step and needs mu no more.
  if (retryThread_.joinable()) retryThread_.join();
  retryThread_ = std::thread([this] { listenRetryLoop(); });
}

// The wake-up alone does not end the loop: the caller must already have closed or disabled the
// bridge or got a listener, or the join lasts until one of these happens. The loop never takes
// retryThreadMu_, so holding it while joining cannot deadlock.
void androidAutofillBridge::stopListenRetry() {
  std::lock_guard<std::mutex> threadLock(retryThreadMu_);
  retryWake_.notify_all();
  if (retryThread_.joinable()) retryThread_.join();
}

void androidAutofillBridge::listenRetryLoop() {
  // At least 1 ms, since std::clamp needs its upper bound not below the lower one, and a wait of 0
  // would stay 0 when doubled.
  const std::chrono::milliseconds limit = std::max(options_.listenRetryLimit, std::chrono::milliseconds(1));
  std::chrono::milliseconds wait = std::clamp(options_.listenRetry, std::chrono::milliseconds(1), limit);
  std::unique_lock<std::mutex> lock(mu);
  const auto needless = [this] { return closed_ || !state_.enabled || server_ != nullptr; };
  // wait_for returns false when the time ran out and a listener is still wanted, so the body is
  // one attempt, made with mu held. With a first wait of 100 ms and a limit of 500 ms the waits
  // are 100, 200, 400, 500, 500.
  while (!retryWake_.wait_for(lock, wait, needless)) {
    if (listenLocked()) {
      logLine("Android autofill: the bridge port is free again, listening");
      break;
    }
    wait = std::min(wait * 2, limit);
  }
  // Both ways out of the loop pass here with mu still held, so startListenRetry() never sees a
  // stale value.
  retrying_ = false;
}

// Setting closed_ under mu first keeps setEnabled() and the retry loop from making another
// listener. The handlers and saves are then joined before the timer thread, as both may still call
// closeLater(). A second call returns at once, even while the first is still joining.
void androidAutofillBridge::close() {
  std::unique_ptr<autofillHttpServer> stopped;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (closed_) return;
    closed_ = true;
    clearPendingLocked();
    stopped = std::move(server_);
    if (stopped) stopped->stop();
  }
  stopListenRetry();
  if (stopped) stopped->join();
  saves_.stop();
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    timerStop_ = true;
  }
  timerWake_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

// Expiry is applied here, on access: a request past its time is dropped before anyone sees it. An
// empty id matches whatever is pending, so handlers that need an exact id test for empty
// themselves. The pointer holds only while mu is held and the request is not cleared.
androidLoginRequest* androidAutofillBridge::pendingLocked(std::string_view id) {
  if (pending_ && pending_->expires < now()) clearPendingLocked();
  if (!pending_) return nullptr;
  if (!id.empty() && id != pending_->id) return nullptr;
  return &*pending_;
}

void androidAutofillBridge::clearPendingLocked() {
  if (!pending_) return;
  // Ends the context of a running save, so that its authentication does not go on for a request
  // that is gone.
  if (pending_->cancel) pending_->cancel();
  pending_->wipeSecrets();
  pending_.reset();
}

// Does nothing unless this very request is still pending, so a late timer or cancel cannot hit its
// successor.
void androidAutofillBridge::closeRequest(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  if (pending_ && pending_->id == id) clearPendingLocked();
}

void androidAutofillBridge::ownerVanished(const std::string& uniqueName) {
  if (uniqueName.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  androidLoginRequest* pending = pendingLocked("");
  // Only the claim is dropped; the request stays pending until it is finished, cancelled or
  // expired.
  if (pending != nullptr && !pending->finished && pending->owner == uniqueName) pending->owner.clear();
}

// Empty alike for no request, a finished one and one without an owner.
std::string androidAutofillBridge::claimOwner() {
  std::lock_guard<std::mutex> lock(mu);
  androidLoginRequest* pending = pendingLocked("");
  return pending != nullptr && !pending->finished ? pending->owner : std::string();
}

// May be called with mu held, as saveInBackground() does, so the lock order is mu before timerMu_
// and nothing may take mu while holding timerMu_.
void androidAutofillBridge::closeLater(std::string id, std::chrono::steady_clock::duration delay) {
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    if (timerStop_) return;
    timers_.push_back({std::chrono::steady_clock::now() + delay, nextTimer_++, std::move(id)});
  }
  timerWake_.notify_all();
}

void androidAutofillBridge::pruneTimers() {
  // A timer's request was pending when it was set, and a dropped request never returns: timers
  // set before the pending id was read, for another id, have nothing left to close.
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    before = nextTimer_;
  }
  // Stays empty when nothing is pending, and then all the earlier timers go.
  std::string current;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (pending_) current = pending_->id;
  }
  std::lock_guard<std::mutex> lock(timerMu_);
  // With before at 9, timers 0 to 8 for other ids are erased. A timer numbered 9, added between
  // the locks, is kept, since its request may be newer than current.
  std::erase_if(timers_, [&](const timer& t) { return t.sequence < before && t.id != current; });
}

void androidAutofillBridge::timerLoop() {
  std::unique_lock<std::mutex> lock(timerMu_);
  while (!timerStop_) {
    // One request sets at most two timers, in onRequest() and when its save finishes, so dropping
    // those of other ids shortens the list. The lock is released because pruneTimers() takes both
    // mutexes in turn.
    if (timers_.size() > timersBeforePruning) {
      lock.unlock();
      pruneTimers();
      lock.lock();
      continue;
    }
    auto earliest = std::min_element(timers_.begin(), timers_.end(),
                                     [](const timer& a, const timer& b) { return a.when < b.when; });
    if (earliest == timers_.end()) {
      timerWake_.wait(lock);
      continue;
    }
    if (earliest->when > std::chrono::steady_clock::now()) {
      // A copy: waiting reads the time again after wake-ups, when timers_ may have moved.
      const auto when = earliest->when;
      const size_t count = timers_.size();
      // A changed count also ends the wait, since a new timer may be due earlier; the loop then
      // searches again.
      timerWake_.wait_until(lock, when, [&] { return timerStop_ || timers_.size() != count; });
      continue;
    }
    // The id is taken out and the entry erased before unlocking, because closeLater() may move the
    // elements meanwhile. closeRequest() takes mu, so timerMu_ must be free by then.
    std::string id = std::move(earliest->id);
    timers_.erase(earliest);
    lock.unlock();
    closeRequest(id);
    lock.lock();
  }
}

bool androidAutofillBridge::tokenMatchesLocked(std::string_view authorization) const {
  const std::string& token = state_.token;
  // For a token of 64 characters the header must have 7 + 64 = 71. The caller rules out an empty
  // token first, which a bare "Bearer " would match.
  if (authorization.size() != bearerPrefix.size() + token.size()) return false;
  // Every byte is compared, whatever differs first.
  const int prefix = CRYPTO_memcmp(authorization.data(), bearerPrefix.data(), bearerPrefix.size());
  const int rest = CRYPTO_memcmp(authorization.data() + bearerPrefix.size(), token.data(), token.size());
  return (prefix | rest) == 0;
}

// Gives the origin to use, or "" to refuse, which the handlers answer with 400. For a package that
// isFirefoxPackage accepts, a web origin is not taken on the app's word: it must also pass a check
// against the one the companionOrigin hook observed.
std::string androidAutofillBridge::companionOrigin(std::string_view packageName, std::string_view origin) const {
  std::string allowed = androidCompanionOrigin(packageName, origin, hooks_.isFirefoxPackage);
  if (allowed.empty() || allowed.starts_with("app://") || !hooks_.isFirefoxPackage ||
      !hooks_.isFirefoxPackage(packageName)) {
    return allowed;
  }
  // With no hook or no observation there is nothing to confirm the claim, so it is refused.
  if (!hooks_.companionOrigin) return "";
  const std::string observed = hooks_.companionOrigin(packageName);
  if (observed.empty()) return "";
  return verifiedAndroidBrowserOrigin(allowed, observed);
}

// The checks run from cheap to costly: method and headers, then the token, and only then is the
// body read. A request with an Origin header is refused because browsers add one to the POSTs of
// web pages.
autofillHttpResponse androidAutofillBridge::handle(const autofillHttpRequest& request) {
  if (request.method != "POST" || !request.origin.empty()) return failure(403, "invalid request");
  const uint16_t port = hostPort_.load();
  if (request.host != "127.0.0.1:" + std::to_string(port)) return failure(403, "invalid request");
  {
    // Held for the check only, so a slow sender does not block the other requests while its body
    // is read.
    std::lock_guard<std::mutex> lock(mu);
    if (!state_.enabled || state_.token.empty() || !tokenMatchesLocked(request.authorization)) {
      return failure(401, "unauthorized");
    }
  }

  std::string body;
  // The body can carry a password, so it is wiped on the failing returns too; once decoded it is
  // wiped right away.
  wipeOnExit wipeBody{body};
  if (!request.readBody || !request.readBody(body) || body.size() > maxBodyBytes) {
    return failure(400, "invalid request");
  }
  androidBridgeBody payload;
  if (!decodeAndroidBridgeBody(body, payload)) return failure(400, "invalid request");
  cleanse(body);

  // Stays empty for a target that does not parse, which dispatch() answers with 404.
  std::string path;
  if (auto target = parseRequestURI(request.target)) path = std::move(target->path);
  return dispatch(path, payload, request);
}

autofillHttpResponse androidAutofillBridge::dispatch(std::string_view path, androidBridgeBody& body,
                                                     const autofillHttpRequest& request) {
  if (path == "/v1/status") return onStatus(body);
  if (path == "/v1/settings") return onSettings(request);
  if (path == "/v1/match") return onMatch(body);
  if (path == "/v1/request") return onRequest(body);
  if (path == "/v1/present") return onPresent(body);
  if (path == "/v1/result") return onResult(body);
  if (path == "/v1/cancel") return onCancel(body);
  return failure(404, "not found");
}

autofillHttpResponse androidAutofillBridge::onStatus(const androidBridgeBody& body) {
  // Without the field this is a plain query and changes nothing.
  if (body.active) {
    {
      std::lock_guard<std::mutex> lock(mu);
      active_ = *body.active;
    }
    writeActive(*body.active);
  }
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    active = active_;
  }
  // Enabled is a constant here because handle() has already refused requests to a disabled bridge.
  return answer({{"active", active}, {"enabled", true}});
}

autofillHttpResponse androidAutofillBridge::onSettings(const autofillHttpRequest& request) {
  if (!hooks_.busAvailable || !hooks_.busAvailable() || !hooks_.openAutofillSettings) {
    return failure(503, "settings unavailable");
  }
  const context limited = request.ctx.withTimeout(settingsTimeLimit);
  auto opened = hooks_.openAutofillSettings(limited);
  // Ends the derived context as soon as the call is over instead of leaving it to the time limit.
  limited.cancel();
  if (!opened) return failure(503, "settings unavailable");
  return answer({{"opened", true}});
}

autofillHttpResponse androidAutofillBridge::onMatch(const androidBridgeBody& body) {
  const std::string origin = companionOrigin(body.packageName, body.origin);
  if (origin.empty()) return failure(400, "invalid form");
  // Only the number of matching logins is sent, not the logins themselves.
  const int64_t count = hooks_.credentialCount ? hooks_.credentialCount(origin) : 0;
  bool wasActive = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    wasActive = active_;
    active_ = true;
  }
  // A match shows that the companion is in use, which turns the flag on. The setting is written
  // only when it changes, not at every match.
  if (!wasActive) writeActive(true);
  return answer({{"count", count}, {"origin", origin}, {"saveEnabled", savingAllowed()}});
}

autofillHttpResponse androidAutofillBridge::onRequest(androidBridgeBody& body) {
  const std::string origin = companionOrigin(body.packageName, body.origin);
  if (origin.empty()) return failure(400, "invalid form");
  if ((body.mode != "fill" && body.mode != "save") || body.password.size() > androidMaxPasswordBytes ||
      body.username.size() > androidMaxUsernameBytes) {
    return failure(400, "invalid form");
  }
  const bool save = body.mode == "save";
  // A fill must come without a password; a save needs one, and saving has to be allowed.
  if (!save && !body.password.empty()) return failure(400, "invalid form");
  if (save && (!savingAllowed() || body.password.empty())) return failure(403, "saving disabled");

  auto id = randomID();
  if (!id) return failure(503, "unavailable");
  androidLoginRequest created;
  created.id = *id;
  created.packageName = body.packageName;
  created.origin = origin;
  // Labelled from the verified origin: the text sent may carry any case, a path or a query.
  created.label = hooks_.label ? hooks_.label(body.packageName, origin) : std::string();
  created.mode = body.mode;
  created.username = body.username;
  created.password = body.password;
  created.expires = now() + androidRequestLifetime;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Checked again because the bridge may have been disabled after handle() let go of mu, and
    // disabling has then already cleared what was pending.
    if (!state_.enabled) {
      created.wipeSecrets();
      return failure(403, "disabled");
    }
    if (androidLoginRequest* current = pendingLocked("")) {
      // Only a finished save gives way to a new request. A fill, finished or not, and a save still
      // under way keep their place, and the newcomer gets 409.
      if (current->mode == "save" && current->finished) {
        clearPendingLocked();
      } else {
        created.wipeSecrets();
        return failure(409, "another request is pending");
      }
    }
    pending_.emplace(std::move(created));
  }
  if (save) logLine("Android autofill: save request queued");
  if (!hooks_.busAvailable || !hooks_.busAvailable()) {
    // The request is already stored at this point, so it is withdrawn by its id; otherwise it
    // would block others until it expired.
    closeRequest(*id);
    return failure(503, "unavailable");
  }
  // Only a fill is announced; a save waits for the companion to call /v1/present.
  if (!save && hooks_.emitRequested) hooks_.emitRequested();
  // pendingLocked() notices expiry only when somebody asks, so the timer is what removes the
  // secrets if nobody does.
  closeLater(*id, androidRequestLifetime);
  return answer({{"id", *id}, {"origin", origin}});
}

autofillHttpResponse androidAutofillBridge::onPresent(const androidBridgeBody& body) {
  std::lock_guard<std::mutex> lock(mu);
  androidLoginRequest* pending = pendingLocked(body.id);
  if (pending == nullptr || body.id.empty() || pending->mode != "save" || pending->finished) {
    return failure(404, "request unavailable");
  }
  // Repeating the call answers the same without starting a second authentication.
  if (!pending->presented) {
    // Saving may have been switched off since the request was queued; the request is then dropped
    // with its password.
    if (!savingAllowed()) {
      clearPendingLocked();
      return failure(403, "saving unavailable");
    }
    pending->presented = true;
    pending->directSave = true;
    // The expiry is on the bridge's clock and the context takes a steady_clock time, so the
    // remaining span is carried over, not the time point.
    const auto remaining = pending->expires - now();
    const context saveContext = context::background().withDeadline(
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining));
    pending->cancel = [saveContext] { saveContext.cancel(); };
    // The task gets copies of the context and the id, because the request itself may be gone when
    // it runs.
    auto started = saves_.start([this, saveContext, id = pending->id](const context& task) {
      // Closing the bridge ends the save too.
      auto ended = task.onDone([saveContext] { saveContext.cancel(); });
      saveInBackground(saveContext, id);
    });
    if (started) logLine("Android autofill: device authentication requested");
  }
  return answer({{"presented", true}});
}

autofillHttpResponse androidAutofillBridge::onResult(const androidBridgeBody& body) {
  std::lock_guard<std::mutex> lock(mu);
  androidLoginRequest* pending = pendingLocked(body.id);
  if (pending == nullptr || body.id.empty()) return failure(404, "request unavailable");
  if (pending->finished) {
    // Delivered once: encoded while mu is held, then dropped (which wipes its secrets).
    auto record = encodeAndroidLoginRequest(*pending);
    // Dropped even when encoding failed, so a finished request is never offered twice.
    clearPendingLocked();
    if (!record) return failure(404, "request unavailable");
    return answerBody(std::move(*record));
  }
  if (pending->mode == "fill") {
    return answer({{"keyboardRevision", pending->keyboardRevision},
                   {"keyboardVisible", pending->keyboardVisible},
                   {"pending", true}});
  }
  // A save that is not finished looks the same to the companion as an unknown id.
  return failure(404, "request unavailable");
}

autofillHttpResponse androidAutofillBridge::onCancel(const androidBridgeBody& body) {
  closeRequest(body.id);
  // The answer is the same whether or not the id matched a pending request.
  return answer({{"canceled", true}});
}

// Runs in two steps with mu free in between, so the request is looked up by id each time and no
// pointer is carried across the authentication.
void androidAutofillBridge::saveInBackground(const context& ctx, const std::string& id) {
  std::unique_lock<std::mutex> authRun;
  // Held to the end of the function, so authentications sharing this mutex run one after another.
  // It is taken before mu, and that order must be kept.
  if (hooks_.vaultAuthRunMu != nullptr) authRun = std::unique_lock<std::mutex>(*hooks_.vaultAuthRunMu);
  // The wait for the mutex may have been long enough for the request to expire or be cancelled.
  if (ctx.done()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    androidLoginRequest* pending = pendingLocked(id);
    if (pending == nullptr || pending->finished || !pending->directSave) return;
  }
  // Called without mu, so that other requests are answered and a cancel can get through while the
  // user is being asked.
  const auto authenticated =
      hooks_.authenticateSave ? hooks_.authenticateSave(ctx) : result<void>(fail("device authentication unavailable"));

  std::lock_guard<std::mutex> lock(mu);
  androidLoginRequest* pending = pendingLocked(id);
  if (pending == nullptr || pending->finished || !pending->directSave || ctx.done()) return;
  if (authenticated) {
    // If saving was switched off meanwhile, the request finishes with neither approval nor an
    // error text.
    if (savingAllowed()) {
      // Runs with mu held, so the request cannot be dropped or wiped in the middle of the commit.
      auto committed = hooks_.commitSave ? hooks_.commitSave(*pending) : result<void>(fail("no vault"));
      if (committed) {
        pending->approved = true;
        logLine("Android autofill: login saved");
      } else {
        pending->error = "QIRO could not save this login. Please try again.";
        logLine("Android autofill: encrypted save failed");
      }
    }
  } else if (!(authenticated.error().is(errorKind::exitStatus) && authenticated.error().exitCode() == 1)) {
    // Reached for all failures except exit status 1, which finishes the request unapproved and
    // without an error text.
    pending->error = "Device authentication is unavailable. The login was not saved.";
    logLine("Android autofill: device authentication unavailable");
  }
  // The secrets go as soon as the outcome is known, without waiting for onResult() to collect it.
  // The request then gets a new expiry and a timer to match, counted from now.
  pending->wipeSecrets();
  pending->finished = true;
  pending->expires = now() + androidFinishedLifetime;
  closeLater(id, androidFinishedLifetime);
}

}  // namespace qiro
