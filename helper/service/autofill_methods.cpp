// Bus methods of the Android autofill bridge, and the decisions the bridge asks of the service:
// whether saving is allowed, a login's label, device authentication and storing a save request.
// Settings switches the bridge and hands the token to the companion; the keyboard claims a fill
// request, lists the matching logins and completes the request with the user's choice.

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "helper/android/android_autofill_settings.h"
#include "helper/android/process_identification.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/service/service.h"
#include "helper/service/settings.h"
#include "helper/vault/credential_entry.h"
#include "helper/vault/credential_origins.h"
#include "helper/vault/credential_text.h"
#include "helper/vault/native_credential_fill.h"

namespace qiro {

namespace {

constexpr const char* apkdName = "com.jolla.apkd";
constexpr const char* apkdPath = "/com/jolla/apkd";
constexpr const char* apkdInterface = "com.jolla.apkd";

constexpr std::chrono::seconds autofillStatusLimit{3};
constexpr std::chrono::seconds setupToastLimit{20};
// The answer being prepared waits for this query, so a silent peer costs a second before the plain
// origin is used as label.
constexpr std::chrono::seconds labelQueryLimit{1};
constexpr std::chrono::seconds privacyQueryLimit{1};

// The seven arguments of an apkd intent call: six strings and an empty dictionary.
bus::value intentArguments(const char* action, const char* data, const char* package, const char* activity) {
  // An empty array has no element to take its type from, so the type is given. The @ in the format
  // accepts the ready-made value, whose floating reference the new tuple takes over.
  return bus::value(g_variant_new("(ssssss@a{sv})", action, data, "", package, activity, "",
                                  g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

// An object that cannot be encoded becomes "{}", the same answer the methods below give when there
// is nothing to tell.
std::string jsonText(const nlohmann::ordered_json& object) {
  auto text = goJSON(object);
  return text ? *text : std::string("{}");
}

// A fill request the caller may act on: unfinished, not a background save, claimed by the caller.
bool ownedFillRequest(const androidLoginRequest* request, const std::string& caller) {
  // Accepts null so that a lookup result can be passed straight in. The owner is set by the two
  // Pending methods, so a request has to be fetched through one of them before it can be acted on.
  // Call with the bridge's lock held, since the request belongs to the bridge.
  return request != nullptr && !request->finished && !request->directSave && request->owner == caller;
}

}  // namespace

bool service::androidAutofillSavingAllowed() {
  // Qualified because the plain name would find this member function. The free function makes the
  // decision; the two callbacks only supply the settings and the state of privacy mode.
  return qiro::androidAutofillSavingAllowed(
      [](std::string_view key) -> std::optional<std::string> {
        dconfReading reading = dconfRead(key);
        // A failed read becomes nullopt, which keeps it apart from a setting that was read.
        if (!reading.ok()) return std::nullopt;
        return reading.text;
      },
      [this] {
        if (bus_ == nullptr) return privacyModeAnswer::noService;
        auto reply = bus_->call("org.sailfishos.privacyswitch", "/privacyswitch", "org.sailfishos.privacyswitch",
                                "privacyModeActive", bus::value(), "", privacyQueryLimit);
        if (!reply) {
          // A privacy service that does not exist is told apart from one that failed to answer, so
          // that the decision can treat the two differently.
          return reply.error().is(errorKind::noOwner) ? privacyModeAnswer::noService : privacyModeAnswer::failed;
        }
        // The type is checked first because g_variant_get requires a value that matches its format
        // string.
        if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(b)"))) return privacyModeAnswer::notBoolean;
        // g_variant_get writes a whole gboolean, which is an int, so a C++ bool would be too
        // small.
        gboolean active = FALSE;
        g_variant_get(reply->get(), "(b)", &active);
        return active ? privacyModeAnswer::active : privacyModeAnswer::inactive;
      });
}

std::string service::androidAutofillLabel(std::string_view packageName, std::string_view origin) {
  // Worked out first because each step below that fails falls back to it.
  const std::string fallback = credentialDisplayOrigin(origin);
  if (!origin.starts_with("app://") || bus_ == nullptr) return fallback;
  const std::string package(packageName);
  auto reply = bus_->call(apkdName, apkdPath, apkdInterface, "queryIntent",
                          intentArguments("android.intent.action.MAIN", "", package.c_str(), ""), "(a(sssss))",
                          labelQueryLimit);
  if (!reply) return fallback;
  GVariantIter* records = nullptr;
  g_variant_get(reply->get(), "(a(sssss))", &records);
  // "&s" yields pointers into the reply, so they are not freed and hold only as long as the reply
  // does.
  const gchar *recordPackage = nullptr, *activity = nullptr, *label = nullptr, *icon = nullptr, *apk = nullptr;
  std::string found;
  // The first record of this package with a usable label wins; a label that is empty after
  // cleaning lets the search go on. Leaving the loop early leaks nothing because the strings are
  // borrowed.
  while (found.empty() && g_variant_iter_loop(records, "(&s&s&s&s&s)", &recordPackage, &activity, &label, &icon, &apk)) {
    if (package == recordPackage) found = cleanCredentialText(label, 200);
  }
  // g_variant_get allocated this iterator for the array, so it has to be freed here.
  g_variant_iter_free(records);
  return found.empty() ? fallback : found;
}

result<void> service::saveAuthenticatedAndroidLogin(const androidLoginRequest& request) {
  // The hold keeps the vault open for this save; releasing it locks the vault again unless a
  // session keeps it open.
  vaultHold hold = sessions_.hold();
  // With create set, the first login saved can also be what brings the vault into being.
  if (auto opened = vaultKeys_.ensureVaultOpen(/*create=*/true); !opened) return fail(opened.error());
  const std::string label = request.label.empty() ? credentialDisplayOrigin(request.origin) : request.label;
  const vaultChange change = vault_->upsert(label, request.origin, request.username, request.password);
  // A change that reports no failure but altered nothing is also answered as not saved.
  if (change.failure || !change.changed) return fail("could not save this login");
  // The credentialCount hook answers from this index, so it is rebuilt after the new login is in
  // and before the hold ends.
  refreshCredentialIndexFromVault();
  return {};
}

// Most of these callbacks capture the service itself, so it has to outlive the bridge that keeps
// them.
androidAutofillHooks service::androidAutofillHooksForService() {
  return androidAutofillHooks{
      .readSetting = [](std::string_view key) -> result<std::string> {
        dconfReading reading = dconfRead(key);
        if (!reading.ok()) return fail(*reading.err);
        return reading.text;
      },
      .writeSetting = [](std::string_view key, std::string_view value) { return dconfWrite(key, value); },
      .credentialCount = [this](std::string_view origin) -> int64_t {
        // Without an index the count is zero, as if no login matched.
        return credentialIndex_ ? credentialIndex_->count(origin) : 0;
      },
      .savingAllowed = [this] { return androidAutofillSavingAllowed(); },
      .authenticateSave = [this](const context& ctx) { return deviceAuth_.authenticateHeld(ctx); },
      .commitSave = [this](const androidLoginRequest& request) { return saveAuthenticatedAndroidLogin(request); },
      .label = [this](std::string_view packageName,
                      std::string_view origin) { return androidAutofillLabel(packageName, origin); },
      .busAvailable = [this] { return bus_ != nullptr; },
      .openAutofillSettings = [this](const context& ctx) -> result<void> {
        if (bus_ == nullptr) return fail("D-Bus connection is unavailable");
        // Applies only when the context has no deadline. Otherwise the remaining time is used,
        // raised to at least 1 ms: a deadline that passed 200 ms ago would give -200 and becomes
        // 1.
        auto limit = std::chrono::milliseconds(3000);
        if (auto deadline = ctx.deadline()) {
          limit = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             *deadline - context::clock::now()));
        }
        auto reply = bus_->call(apkdName, apkdPath, apkdInterface, "launchIntent",
                                intentArguments("android.intent.action.MAIN", "package:org.marrow.qiro.autofill",
                                                "com.android.settings",
                                                "com.android.settings.applications.autofill.AutofillPickerActivity"),
                                "", limit);
        if (!reply) return fail(reply.error());
        return {};
      },
      .emitRequested = [this] {
        // A lost signal is ignored; the request stays with the bridge, where the Pending methods
        // can still find it.
        if (bus_ != nullptr) (void)bus_->emit("androidAutofillRequested");
      },
      .companionOrigin = [this](std::string_view packageName) {
        return originProbe_.companionBrowserOrigin(packageName);
      },
      .isFirefoxPackage = [](std::string_view packageName) { return androidFirefoxPackage(packageName); },
      .vaultAuthRunMu = &deviceAuth_.runMutex(),
      .now = {},
  };
}

// Creates the bridge, publishes it for the bus methods and, if it was left enabled, switches it
// on.
void service::startAndroidAutofill() {
  auto created = newAndroidAutofillBridge(directories_.dataDirectory, androidAutofillHooksForService());
  // androidAutofill_ stays null in this case, and the methods below then answer as if there were
  // no bridge.
  if (!created) {
    logf("Android autofill configuration unavailable: {}", created.error().message());
    return;
  }
  // Taken before the move empties created. androidAutofillOwner_ keeps the bridge alive, while the
  // methods go through the plain pointer.
  androidAutofillBridge* bridge = created->get();
  androidAutofillOwner_ = std::move(*created);
  bool enabled = false;
  {
    // The lock covers only the read and is released before setEnabled, which
    // SetAndroidAutofillEnabled also calls without it.
    std::lock_guard lock(bridge->mu);
    enabled = bridge->stateLocked().enabled;
  }
  // Published before switching on, so a bridge that fails to start can still be reached and
  // enabled again from Settings.
  androidAutofill_.store(bridge);
  if (enabled) {
    if (auto on = bridge->setEnabled(true); !on) logf("Android autofill unavailable: {}", on.error().message());
  }
}

void service::closeAndroidAutofill() {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr) return;
  {
    // Cancelling the setup hint first lets its task end at once. Then the background tasks are
    // stopped, and only after them is the bridge closed.
    std::lock_guard lock(bridge->mu);
    if (auto& cancel = bridge->toastCancelLocked()) cancel();
  }
  androidTasks_.stop();
  bridge->close();
}

// Hides the keyboard for the caller's unfinished fill request and returns its id, which
// restoreAndroidKeyboard needs to show it again. An empty id means that nothing was hidden.
std::string service::suspendAndroidKeyboard(const std::string& owner) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr) return "";
  std::lock_guard lock(bridge->mu);
  androidLoginRequest* request = bridge->pendingLocked("");
  if (request == nullptr || request->mode != "fill" || request->finished || request->owner != owner) return "";
  request->keyboardVisible = false;
  // Raised on hiding and on showing, so a reader that misses both still sees a change: visible is
  // true again, but revision 4 has become 6.
  ++request->keyboardRevision;
  return request->id;
}

void service::restoreAndroidKeyboard(const std::string& owner, const std::string& id) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || id.empty()) return;
  std::lock_guard lock(bridge->mu);
  androidLoginRequest* request = bridge->pendingLocked(id);
  // Everything is checked again because the request may have finished or changed hands since it
  // was suspended.
  if (request == nullptr || request->mode != "fill" || request->finished || request->owner != owner) return;
  request->keyboardVisible = true;
  ++request->keyboardRevision;
}

result<std::string> service::GetAndroidAutofillState(const bus::caller& caller) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settings(caller)) return std::string("{}");
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(bridge->mu);
    // The companion cannot use a bridge that does not listen (its port is taken), whatever it
    // reported last.
    state["active"] = bridge->activeLocked() && bridge->listeningLocked();
    state["enabled"] = bridge->stateLocked().enabled;
  }
  return jsonText(state);
}

result<bool> service::SetAndroidAutofillEnabled(const bus::caller& caller, bool enabled) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settings(caller)) return fail("trusted Settings access required");
  if (auto switched = bridge->setEnabled(enabled); !switched) return fail(switched.error());
  bool active = false;
  // Only enabling asks whether the provider is selected; disabling always stores inactive. The
  // helper runs without the bridge's lock, so its three seconds do not hold up other callers.
  if (enabled) {
    processSpec status;
    status.path = paths().sibling("qiro-keyboard-appsupport");
    status.args = {"autofill-status"};
    status.stderrMode = outputMode::discard;
    const context ctx = context::background().withTimeout(autofillStatusLimit);
    auto ran = runProcess(ctx, status);
    ctx.cancel();
    // A helper that cannot start, runs out of time or exits with an error leaves active false.
    if (ran && checkRun(*ran)) active = androidAutofillProviderSelected(ran->stdoutData);
  }
  {
    std::lock_guard lock(bridge->mu);
    bridge->setActiveLocked(active);
  }
  (void)dconfWrite(androidAutofillEnabledKey, enabled ? "true" : "false");
  (void)dconfWrite(androidAutofillActiveKey, active ? "true" : "false");
  // True means that the switch was made, not that the provider is selected;
  // GetAndroidAutofillState reports that as "active".
  return true;
}

result<std::string> service::AndroidAutofillSetupToken(const bus::caller& caller) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settings(caller)) return std::string();
  std::lock_guard lock(bridge->mu);
  // Only while the bridge listens: otherwise whatever holds the port would receive it.
  if (!bridge->stateLocked().enabled || !bridge->listeningLocked()) return std::string();
  return bridge->stateLocked().token;
}

result<bool> service::ShowAndroidAutofillSetupToast(const bus::caller& caller) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settings(caller)) return fail("trusted Settings access required");
  std::lock_guard lock(bridge->mu);
  // No hint is needed while the bridge is off or once the provider is active.
  if (!bridge->stateLocked().enabled || bridge->activeLocked()) return false;
  std::function<void()>& cancelToast = bridge->toastCancelLocked();
  // The older hint is cancelled before a new one starts, and its function is cleared so that a
  // failed start below leaves no stale one behind.
  if (cancelToast) cancelToast();
  cancelToast = nullptr;

  processSpec toast;
  toast.path = paths().sibling("qiro-keyboard-setup-toast");
  toast.stdoutMode = outputMode::discard;
  toast.stderrMode = outputMode::discard;
  auto started = childProcess::start(toast);
  if (!started) return fail("could not show setup feedback");
  const context limit = context::background().withTimeout(setupToastLimit);
  // Shared because the task waits for the program, while this method still has to end it if the
  // task cannot start.
  std::shared_ptr<childProcess> program = std::move(*started);
  // The hint ends by itself, at its limit, when a newer hint replaces it, or at shutdown.
  auto task = androidTasks_.start([program, limit](const context& stop) {
    // This thread ends the program while the task itself blocks in wait. It wakes as soon as limit
    // is cancelled or expires, and looks at stop every 200 ms in between.
    std::thread ender([&] {
      while (!limit.waitFor(std::chrono::milliseconds(200))) {
        if (stop.done()) break;
      }
      program->kill();
    });
    program->wait();
    // When the program ends by itself this wakes the ender; without it join could block for the
    // rest of the 20 seconds.
    limit.cancel();
    ender.join();
  });
  // Without a task nobody would end or reap the program, so both happen here.
  if (!task) {
    program->kill();
    program->wait();
    limit.cancel();
    return fail("could not show setup feedback");
  }
  // The copy shares its cancellation with the one in the task, so calling this ends that hint.
  cancelToast = [limit] { limit.cancel(); };
  return true;
}

result<std::string> service::PendingAndroidAutofill(const bus::caller& caller) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settings(caller)) return std::string("{}");
  std::lock_guard lock(bridge->mu);
  androidLoginRequest* request = bridge->pendingLocked("");
  // Only a save request that has been presented and does not run in the background is handed out.
  // One without an owner goes to the first caller, and other callers then get "{}".
  if (request == nullptr || request->mode != "save" || request->finished || !request->presented ||
      request->directSave || (!request->owner.empty() && request->owner != caller.name)) {
    return std::string("{}");
  }
  request->owner = caller.name;
  // The password held by the request is left out of the answer.
  nlohmann::ordered_json pending = nlohmann::ordered_json::object();
  pending["id"] = request->id;
  pending["label"] = request->label;
  pending["mode"] = request->mode;
  pending["origin"] = request->origin;
  pending["packageName"] = request->packageName;
  pending["username"] = request->username;
  return jsonText(pending);
}

// The keyboard's counterpart of PendingAndroidAutofill, for fill requests: the first keyboard to
// ask claims the request, which listing and completing it depend on.
result<std::string> service::PendingAndroidKeyboardAutofill(const bus::caller& caller) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.keyboard(caller)) return std::string("{}");
  std::lock_guard lock(bridge->mu);
  androidLoginRequest* request = bridge->pendingLocked("");
  if (request == nullptr || request->mode != "fill" || request->finished ||
      (!request->owner.empty() && request->owner != caller.name)) {
    return std::string("{}");
  }
  request->owner = caller.name;
  nlohmann::ordered_json pending = nlohmann::ordered_json::object();
  pending["id"] = request->id;
  pending["origin"] = request->origin;
  pending["packageName"] = request->packageName;
  return jsonText(pending);
}

result<std::string> service::ListAndroidAutofillAccounts(const bus::caller& caller, const std::string& token,
                                                          std::string requestID) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settingsOrKeyboard(caller)) return std::string("[]");
  if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  std::string origin;
  {
    // The origin is copied out because the request may be used only under the lock, which is not
    // held while the vault is read.
    std::lock_guard lock(bridge->mu);
    const androidLoginRequest* request = bridge->pendingLocked(requestID);
    if (!ownedFillRequest(request, caller.name)) return std::string("[]");
    origin = request->origin;
  }
  auto listed = vault_->list();
  if (!listed) return fail(listed.error());
  std::vector<credentialMetadata> matching;
  for (auto& entry : *listed) {
    // Entries are moved, since the full list is not used again.
    if (credentialAutofillOriginMatches(entry.Origin, origin)) matching.push_back(std::move(entry));
  }
  return credentialMetadataListJSON(matching);
}

result<bool> service::CompleteAndroidAutofill(const bus::caller& caller, const std::string& token,
                                              std::string requestID, std::string credential, bool approve) {
  androidAutofillBridge* bridge = androidAutofill_.load();
  if (bridge == nullptr || !trust_.settingsOrKeyboard(caller)) return false;
  // Declining takes no secret from the vault and therefore needs no valid session.
  if (approve) {
    if (auto valid = sessions_.validate(caller.name, token); !valid) return fail(valid.error());
  }
  std::string origin;
  {
    std::lock_guard lock(bridge->mu);
    const androidLoginRequest* request = bridge->pendingLocked(requestID);
    if (!ownedFillRequest(request, caller.name)) return false;
    origin = request->origin;
    // Pins the request found now, so the second lookup below cannot land on a different one.
    requestID = request->id;
  }
  std::string username;
  secretBytes password;
  if (approve) {
    auto listed = vault_->list();
    if (!listed) return fail(listed.error());
    // The id alone is not enough: an entry stored for another origin counts as not found, and the
    // method returns false.
    auto chosen = std::find_if(listed->begin(), listed->end(), [&](const credentialMetadata& entry) {
      return entry.ID == credential && credentialAutofillOriginMatches(entry.Origin, origin);
    });
    if (chosen == listed->end()) return false;
    username = chosen->Username;
    auto secret = vault_->secret(credential, "password");
    if (!secret) return fail(secret.error());
    password = std::move(*secret);
  }
  {
    // The vault was read without the bridge's lock: the request must still be the one checked.
    std::lock_guard lock(bridge->mu);
    androidLoginRequest* request = bridge->pendingLocked(requestID);
    if (!ownedFillRequest(request, caller.name)) {
      // The name was already copied from the vault, so it is wiped before giving up.
      cleanse(username);
      return false;
    }
    if (approve) {
      // Old contents are wiped before they are replaced, since assignment need not clear the
      // memory they used.
      cleanse(request->username);
      request->username = std::move(username);
      cleanse(request->password);
      request->password.assign(password.view());
    }
    // A finished request no longer passes ownedFillRequest, so a second completion returns false.
    request->finished = true;
    request->approved = approve;
    // The request stays for a while after its decision so that the result can still be collected;
    // closeLater below uses the same span.
    request->expires = bridge->now() + androidFinishedLifetime;
  }
  // A moved-from string may still hold its characters when it was short enough to be stored inside
  // the object.
  cleanse(username);
  bridge->closeLater(requestID, androidFinishedLifetime);
  return true;
}

}  // namespace qiro
