#include "helper/service/service.h"

#include <utility>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/base/system_paths.h"
#include "helper/service/settings.h"
#include "helper/composition/conversion_profile.h"
#include "helper/composition/rime_preparation.h"
#include "helper/content/content_paths.h"
#include "helper/storage/secret_tool_key.h"
#include "helper/typing/languages.h"

namespace qiro {

// Assignment order matters, because later paths build on earlier fields: home first, then
// dataDirectory and documentsDir before the paths below them. With home "/home/ann", vaultKeyPath
// becomes "/home/ann/.local/share/qiro-keyboard-sailfish/password-vault-key.bin".
serviceDirectories serviceDirectories::forHome(const std::string& home) {
  serviceDirectories d;
  d.home = cleanPath(home);
  d.dataDirectory = joinPath(d.home, ".local", "share", "qiro-keyboard-sailfish");
  d.vaultKeyPath = joinPath(d.dataDirectory, "password-vault-key.bin");
  d.voiceDirectory = joinPath(d.dataDirectory, "voice");
  d.documentsDir = joinPath(d.home, "Documents");
  d.backupDirectory = joinPath(d.documentsDir, "QIRO-Keyboard");
  d.backupPath = joinPath(d.documentsDir, "QIRO-Keyboard-backup.qiro");
  d.downloadsDir = joinPath(d.home, "Downloads");
  return d;
}

namespace {
// Installed content is looked up under the content root afresh at every worker start.
std::optional<std::string> currentContentRoot() {
  // optionalContentRoot signals absence with an empty string; turning that into nullopt keeps an
  // empty path from being taken for a real root.
  std::string root = optionalContentRoot();
  if (root.empty()) return std::nullopt;
  return root;
}
// The device key store with its default program and time limit.
learnedEncryption::keyStore secretToolKeyFunction() {
  // The lambda spells out a two-argument call because default arguments are not part of a
  // function's type, so secretToolKey could not be passed directly with its defaults in force.
  return [](std::string_view operation, std::string_view name) { return secretToolKey(operation, name); };
}
}  // namespace

// components.codec must already be set, since it is dereferenced for nearly every store. The
// codecs live on the heap behind unique_ptr, so moving the components into the service later
// leaves their addresses unchanged.
void openStores(serviceComponents& components, const serviceDirectories& directories) {
  const std::string& data = directories.dataDirectory;
  components.learned = std::make_unique<learnedStore>(joinPath(data, "personal-dictionary.json"), *components.codec);
  components.history = std::make_unique<historyStore>(joinPath(data, "prediction-history.json"), *components.codec);
  components.urls = std::make_unique<urlHistoryStore>(joinPath(data, "url-history.json"), *components.codec);
  components.clipboard = std::make_unique<clipboardStore>(joinPath(data, "clipboard-history.json"), *components.codec);
  // The vault gets a codec of its own, so the key set when it opens stays apart from the
  // learned-data codec. It must be created before the vault store on the next line, which
  // dereferences it.
  components.vaultCodec = std::make_unique<secureFileCodec>(/*requireKeyWrite=*/false);
  components.vault = std::make_unique<vaultStore>(joinPath(data, "password-vault.json"), *components.vaultCodec);
  // The match index goes through the learned-data codec rather than the vault's, so it does not
  // depend on the vault key.
  components.credentialIndex =
      std::make_unique<credentialMatchIndex>(joinPath(data, "password-vault-index.json"), *components.codec);
}

service::service(bus::connection* bus, serviceDirectories directories, serviceComponents components)
    : bus_(bus),
      directories_(std::move(directories)),
      codec_(std::move(components.codec)),
      content_(std::move(components.content)),
      learned_(std::move(components.learned)),
      history_(std::move(components.history)),
      urls_(std::move(components.urls)),
      clipboard_(std::move(components.clipboard)),
      vaultCodec_(std::move(components.vaultCodec)),
      vault_(std::move(components.vault)),
      credentialIndex_(std::move(components.credentialIndex)),
      encryption_(*codec_, {learned_.get(), history_.get(), urls_.get(), clipboard_.get()}, secretToolKeyFunction()),
      trust_(bus),
      engine_(defaultEngineSettings(currentContentRoot)),
      swipeEngine_(defaultSwipeSettings(currentContentRoot)),
      predictionEngine_(defaultPredictionSettings(currentContentRoot)),
      composition_(codec_.get(), compositionSettings{.workerDirectory = paths().libexecDirectory,
                                                     .dataRoot = {},
                                                     .dataDirectory = directories_.dataDirectory,
                                                     .ownerConnected = [this](const std::string& owner) {
                                                       return callerConnected(owner);
                                                     }}),
      layouts_(directories_.dataDirectory, directories_.home, customLayoutMirror(),
               [this](const std::string& text) { emitCustomLayoutsChanged(text); }),
      launcher_(directories_.home, paths().launcherTemplate),
      voice_(voiceInputSettings(directories_.voiceDirectory)),
      sounds_(keySoundPlayerSettings()),
      androidInput_(androidInjectionSettings{
          .writeForcedKeyEvents = [](std::string_view value) {
            return dconfWrite("/sailfish/text_input/qiro_keyboard/forcedAppSupportKeyEvents", value);
          }}),
      vaultKeys_(*vault_, *codec_, directories_.vaultKeyPath, vault_->filePath(),
                 [this] { return encryption_.activate("ensure", /*persist=*/true); }),
      focusNavigator_(directories_.dataDirectory),
      sessions_([this] { vault_->lock(); }),
      unlocks_(vaultUnlockHooks{
          .pidOf = [this](const std::string& caller) { return trust_.connectionPID(caller); },
          .authenticate = [this](const context& ctx, uint32_t pid,
                                 std::string_view action) { return deviceAuth_.authenticate(ctx, pid, action); },
          .unlockVaultSession = [this](const std::string& caller) { return unlockVaultSession(caller); },
          .closeSession = [this](const std::string& caller, const std::string& token) { sessions_.close(caller, token); },
          .sendCompletion =
              [this](const std::string& caller, const std::string& requestId, const std::string& token) -> result<void> {
            if (bus_ == nullptr) return fail("D-Bus connection is unavailable");
            return bus_->emitTo(caller, "VaultUnlockCompleted", requestId, token);
          },
          .suspendAndroid = [this](const std::string& caller) { return suspendAndroidKeyboard(caller); },
          .restoreAndroid = [this](const std::string& caller,
                                   const std::string& id) { restoreAndroidKeyboard(caller, id); },
      }) {
  sources_.analyze = [this](std::string_view language, std::string_view word, int limit) {
    return engine_.analyze(language, word, limit);
  };
  sources_.top = [this](std::string_view language, int limit) { return engine_.top(language, limit); };
  sources_.predict = [this](std::string_view context, std::string_view partial, double decision) {
    return predictionEngine_.predict(context, partial, decision);
  };
  sources_.beginPredict = [this](std::string_view context, std::string_view partial, double decision) {
    return predictionEngine_.begin(context, partial, decision);
  };
  sources_.predictionModelInstalled = [this] { return predictionEngine_.modelInstalled(); };
  sources_.swipe = [this](std::string_view language, std::string_view first, std::string_view second,
                          std::string_view context, int limit, bool flag, bool single) {
    return swipeEngine_.swipe(language, first, second, context, limit, flag, single);
  };
  sources_.history = history_.get();
  sources_.dictionary = learned_.get();
}

void service::removeStaleFiles() {
  voice_.removeStaleRecordings();
  removeStaleConversionDirectories();
}

// Handshakes stop before sessions because their hooks open and close sessions; in the reverse
// order, one still running could touch sessions_ after its shutdown.
void service::stopVaultTasks() {
  unlocks_.shutdown();
  sessions_.shutdown();
}

// Closes whatever reads the changed pack, then announces the change, so a listener reacting to the
// signal does not meet a worker still holding old data. Dictionary, swipe and prediction packs
// cause a close in any state, even "failed".
void service::contentChanged(const contentItem& item, const std::string& state) {
  // Stricter than the other kinds: a failed install leaves a running composition undisturbed.
  if (item.kind == "composition" && (state == "installed" || state == "removed")) {
    composition_.close();
    if (item.id == "composition-chinese" && state == "removed") {
      // The composition was closed just above, before its cache files are deleted. A failed
      // deletion is only logged, so the removal is still announced.
      if (auto removed = removeAll(rimeCacheRoot(directories_.dataDirectory)); !removed) {
        logf("could not remove conversion dictionary cache: {}", removed.error().message());
      }
    }
  }
  if (item.kind == "dictionary") {
    engine_.close();
    swipeEngine_.close();  // it reads the dictionaries too
  }
  // A swipe pack leaves engine_ running, while a dictionary pack closes both engines.
  if (item.kind == "swipe") swipeEngine_.close();
  if (item.kind == "prediction") predictionEngine_.close();
  if (item.kind == "voice" && state == "removed") voice_.cancel();
  // Checked only now, so the workers are closed even when there is no bus to announce on.
  if (bus_ == nullptr) return;
  if (auto emitted = bus_->emit("ContentChanged", item.id, state); !emitted) {
    logf("could not emit content change for {}: {}", item.id, emitted.error().message());
  }
}

// content_ is null when the manifest could not be loaded. This method and the three below then
// return an error, while the rest of the service keeps working.
result<std::string> service::ContentStatus() {
  if (!content_) return fail("content manager is unavailable");
  return encodeContentStatus(content_->status());
}

result<bool> service::InstallContent(std::string id) {
  if (!content_) return fail("content manager is unavailable");
  return content_->startInstall(id);
}

result<bool> service::CancelContentInstall(std::string id) {
  if (!content_) return fail("content manager is unavailable");
  return content_->cancelInstall(id);
}

result<bool> service::RemoveContent(std::string id) {
  if (!content_) return fail("content manager is unavailable");
  return content_->remove(id);
}

void service::ownerDisconnected(const std::string& uniqueName) {
  // Recorded first: a call of this caller that is still on its way finds it here once it holds
  // the lock that the release below takes, and refuses to make anything for it.
  departed_.add(uniqueName);
  // A vanished caller can never use its vault session or receive its unlock result. The
  // handshake goes first: one finishing right now closes the session it made once it sees it
  // was cancelled. Closing the session locks the vault when no other session is left.
  unlocks_.cancelCaller(uniqueName);
  sessions_.close(uniqueName, "");
  composition_.ownerDisconnected(uniqueName);
  // Nobody is left to stop or poll a dictation it started.
  voice_.starterVanished(uniqueName);
  // An Android login request it claimed waits for the next keyboard instead.
  if (androidAutofillBridge* bridge = androidAutofill_.load()) bridge->ownerVanished(uniqueName);
}

std::vector<std::string> service::ownedNames() {
  std::vector<std::string> names = sessions_.callers();
  for (std::string& caller : unlocks_.callers()) names.push_back(std::move(caller));
  if (std::string owner = composition_.owner(); !owner.empty()) names.push_back(std::move(owner));
  if (std::string starter = voice_.starter(); !starter.empty()) names.push_back(std::move(starter));
  if (androidAutofillBridge* bridge = androidAutofill_.load()) {
    if (std::string claimer = bridge->claimOwner(); !claimer.empty()) names.push_back(std::move(claimer));
  }
  return names;
}

bool service::callerConnected(const std::string& uniqueName) {
  if (departed_.contains(uniqueName)) return false;
  if (bus_ == nullptr) return true;
  // A departure not seen yet (or lost) is the bus daemon's to tell. Without an answer the caller
  // is not taken as connected: a start it is refused can be made again, a session bound to a
  // vanished editor would lock out every other one.
  auto owned = busNameHasOwner(*bus_, uniqueName, ownerWatch::checkLimit);
  return owned && *owned;
}

// Answers with the version, so one call shows both that the service is running and which release
// it is.
result<std::string> service::Ping() { return std::string(serviceVersion); }

result<std::string> service::ListSupportedLanguages() { return supportedLanguagesJSON(); }

}  // namespace qiro
