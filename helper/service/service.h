#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "helper/base/error.h"
#include "helper/bus/bus.h"
#include "helper/composition/composition_session.h"
#include "helper/content/content_manager.h"
#include "helper/base/task_group.h"
#include "helper/layouts/custom_layout_store.h"
#include "helper/layouts/editor_launcher.h"
#include "helper/learned/history_store.h"
#include "helper/learned/learned_encryption.h"
#include "helper/aids/clipboard_guard.h"
#include "helper/aids/clipboard_store.h"
#include "helper/aids/key_sounds.h"
#include "helper/android/android_autofill_bridge.h"
#include "helper/android/android_input.h"
#include "helper/learned/learned_store.h"
#include "helper/learned/url_history_store.h"
#include "helper/removal/keyboard_removal.h"
#include "helper/service/caller_trust.h"
#include "helper/service/origin_probe.h"
#include "helper/service/owner_watch.h"
#include "helper/storage/secure_file_codec.h"
#include "helper/typing/engine_process.h"
#include "helper/typing/prediction_process.h"
#include "helper/typing/swipe_process.h"
#include "helper/typing/typing_sources.h"
#include "helper/vault/credential_match_index.h"
#include "helper/vault/device_authentication.h"
#include "helper/vault/native_credential_fill.h"
#include "helper/vault/vault_key.h"
#include "helper/vault/vault_sessions.h"
#include "helper/vault/vault_unlock.h"
#include "helper/vault/vault_store.h"
#include "helper/voice/voice_input.h"

namespace qiro {

// Where the service keeps its state, all derived from the user's home directory.
struct serviceDirectories {
  std::string home;
  std::string dataDirectory;    // ~/.local/share/qiro-keyboard-sailfish
  std::string vaultKeyPath;     // password-vault-key.bin in the data directory
  std::string voiceDirectory;   // voice in the data directory
  std::string backupDirectory;  // ~/Documents/QIRO-Keyboard
  std::string backupPath;       // ~/Documents/QIRO-Keyboard-backup.qiro
  std::string documentsDir;     // ~/Documents
  std::string downloadsDir;     // ~/Downloads

  static serviceDirectories forHome(const std::string& home);
};

// What start-up builds before the service record exists (absent components stay null).
struct serviceComponents {
  std::unique_ptr<contentManager> content;  // null when the manifest could not be loaded
  std::unique_ptr<secureFileCodec> codec;   // the learned-data codec
  std::unique_ptr<learnedStore> learned;    // personal dictionary, through codec
  std::unique_ptr<historyStore> history;    // prediction history, through codec
  std::unique_ptr<urlHistoryStore> urls;    // URL history, through codec
  std::unique_ptr<clipboardStore> clipboard;  // clipboard history, through codec
  std::unique_ptr<secureFileCodec> vaultCodec;            // the vault's own codec (key set on open)
  std::unique_ptr<vaultStore> vault;                      // locked, unloaded
  std::unique_ptr<credentialMatchIndex> credentialIndex;  // through the learned-data codec
};

// Builds the learned stores, the vault store and the credential match index (start-up step 11).
void openStores(serviceComponents& components, const serviceDirectories& directories);

// The one record that owns every component of the running service. Every bus method is an
// operation on it; the table in method_table.cpp maps the bus names onto these members.
class service {
 public:
  service(bus::connection* bus, serviceDirectories directories, serviceComponents components);

  service(const service&) = delete;
  service& operator=(const service&) = delete;

  const serviceDirectories& directories() const { return directories_; }
  secureFileCodec& learnedCodec() { return *codec_; }
  contentManager* content() { return content_.get(); }
  compositionSession& composition() { return composition_; }
  engineProcess& engine() { return engine_; }
  swipeProcess& swipeEngine() { return swipeEngine_; }
  predictionProcess& predictionEngine() { return predictionEngine_; }
  learnedEncryption& encryption() { return encryption_; }

  // A content pack changed state (installed, failed, removed): workers that read it restart on
  // their next request, and ContentChanged tells the Settings pages.
  void contentChanged(const contentItem& item, const std::string& state);

  // Stops the vault's background tasks (session expiry, unlock handshakes); part of shutdown.
  void stopVaultTasks();
  // Removes what an earlier run that did not end cleanly left behind: voice recordings and the
  // private directories of conversion sessions (those a running session holds stay).
  void removeStaleFiles();

  // A unique bus name has vanished from the bus (owner watch).
  void ownerDisconnected(const std::string& uniqueName);
  // Every unique name that holds something here now: the conversion session's editor, the
  // callers with a vault session or a running unlock, the claimer of the Android request. The
  // owner watch checks them again when it lost signals.
  std::vector<std::string> ownedNames();

  // The layout editor's launcher entry, for start-up's upgrade and watch.
  layoutEditorLauncher& editorLauncher() { return launcher_; }
  // The launcher watch saw the entry appear or go.
  void launcherVisibilityChanged(bool visible);
  // Ends the short settings tasks (the delayed input-method restart); part of shutdown.
  void stopSettingsTasks() { settingsTasks_.stop(); }
  // Ends running uninstalls (their programs killed) and a pending close; part of shutdown.
  void stopRemovalTasks() { removalTasks_.stop(); }
  // How CloseSettings ends the process once its workers are closed; start-up sets it.
  void setProcessExit(std::function<void()> exit) { exitProcess_ = std::move(exit); }
  // Stops the key-sound players and joins their tasks; part of shutdown.
  void stopKeySounds() { sounds_.close(); }
  // Ends forced Android input's tasks and closes the cursor stream; part of shutdown.
  void closeAndroidInput() { androidInput_.close(); }
  // Creates the Android autofill bridge and opens its listener when its stored state says enabled
  // (a failure is logged and the service runs without it); part of start-up.
  void startAndroidAutofill();
  // Ends the setup hint and closes the bridge (listener, connections, pending request); part of
  // shutdown.
  void closeAndroidAutofill();

  // Service.
  result<std::string> Ping();

  // Languages.
  result<std::string> ListSupportedLanguages();

  // Suggestions and correction.
  result<std::vector<std::string>> Suggest(std::string, std::string, int32_t);
  result<std::string> Correct(std::string, std::string);

  // Context analysis.
  result<std::string> Analyze(std::string, std::string, int32_t, int32_t, bool);
  result<std::string> AnalyzeContext(std::string, std::string, std::string, int32_t, int32_t, bool, bool, bool);

  // Swipe typing.
  result<std::string> SwipeSuggestions(std::string, std::string, std::string, std::string, int32_t, bool);
  result<bool> AcceptSwipeCorrection(std::string, std::string, std::string);

  // Next-word prediction.
  result<std::string> NextWords(std::string, std::string, int32_t, bool, bool);
  result<bool> SetContextPredictionEnabled(bool);

  // Personal dictionary.
  result<bool> Accept(std::string, std::string);
  result<bool> AcceptMulti(std::string, std::string);
  result<bool> AcceptContext(std::string, std::string, std::string, std::string);
  result<std::string> ListPersonalWords();
  result<bool> AddPersonalWord(std::string);
  result<bool> RemovePersonalWord(std::string);
  result<bool> ClearPersonalWords();
  result<bool> ForgetWord(std::string);

  // URL history.
  result<bool> RecordURL(std::string);
  result<std::string> SuggestURLs(std::string, int32_t);
  result<std::string> ListURLs();
  result<bool> RemoveURL(std::string);
  result<bool> ClearURLs();

  // Learned-data encryption.
  result<std::string> LearnedEncryptionStatus();
  result<bool> InitializeLearnedEncryption();
  result<bool> PrepareLearnedEncryptionFromAuthenticatedSettings(const bus::caller&);

  // Learned-data backup.
  result<std::string> ExportUserData();
  result<bool> ImportUserDataFromFile(std::string);
  result<bool> ClearPersonalDictionary();

  // Vault key.
  result<std::string> VaultStatus(const bus::caller&);
  result<std::string> InitializeVault(const bus::caller&);
  result<std::string> InitializeVaultFromAuthenticatedSettings(const bus::caller&);
  result<std::string> UnlockVault(const bus::caller&);
  result<std::string> UnlockVaultFromAuthenticatedSettings(const bus::caller&);
  result<bool> LockVault(const bus::caller&, const std::string&);

  // Vault sessions and device authentication.
  result<bool> BeginVaultUnlock(const bus::caller&, const std::string&);
  result<bool> CancelVaultUnlock(const bus::caller&, const std::string&);
  result<bool> AuthenticateVaultForKeyboard(const bus::caller&, const std::string&);
  result<std::string> PendingVaultAuthentication(const bus::caller&);
  result<bool> CompleteVaultAuthentication(const bus::caller&, const std::string&);
  result<bool> CancelVaultAuthentication(const bus::caller&, const std::string&);

  // Credentials.
  // Passwords and session tokens are taken by reference: the bus layer wipes its one copy of
  // each argument after the call.
  result<std::string> ListCredentials(const bus::caller&, const std::string&);
  result<std::string> SearchCredentials(const bus::caller&, const std::string&, const std::string&);
  result<int32_t> CredentialMatchCount(const bus::caller&, const std::string&);
  result<int32_t> CredentialSavedCount(const bus::caller&);
  result<bool> OfferCredentialSave(const bus::caller&, const std::string&, const std::string&, const std::string&);
  result<bool> OfferCredentialSaveWithLabel(const bus::caller&, const std::string&, const std::string&,
                                            const std::string&, const std::string&);
  result<bool> SaveCredential(const bus::caller&, const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&);
  result<bool> UpdateCredential(const bus::caller&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&, const std::string&);
  result<bool> DeleteCredential(const bus::caller&, const std::string&, const std::string&);
  result<std::string> CredentialSecret(const bus::caller&, const std::string&, const std::string&,
                                       const std::string&);

  // Password import.
  result<std::string> ImportPasswordsFromFile(const bus::caller&, const std::string&, const std::string&);
  result<std::string> ImportPasswordsFromFileWithPassword(const bus::caller&, const std::string&, const std::string&, const std::string&);
  result<std::string> ImportFirefoxPasswords(const bus::caller&, const std::string&);
  result<std::string> ImportChromePasswords(const bus::caller&, const std::string&);

  // Password export.
  result<std::string> ExportPasswords(const bus::caller&, const std::string&, const std::string&);

  // Browser credential fill.
  result<std::string> NativeBrowserCredentialContext(const bus::caller&);
  result<bool> RestoreNativeCredentialField(const bus::caller&, const std::string&, int32_t, std::string, std::string);
  result<bool> RestoreNativeCredentialFocus(const bus::caller&, int32_t, std::string, std::string);
  result<bool> AutofillNativeCredential(const bus::caller&, const std::string&, std::string, int32_t, std::string, std::string);
  result<std::string> CurrentBrowserOrigin(const bus::caller&);
  result<std::string> CurrentAndroidBrowserOrigin(const bus::caller&, std::string);
  result<bool> FocusCredentialField(const bus::caller&, std::string);

  // Android autofill.
  result<std::string> AndroidAutofillSetupToken(const bus::caller&);
  result<std::string> GetAndroidAutofillState(const bus::caller&);
  result<bool> SetAndroidAutofillEnabled(const bus::caller&, bool);
  result<bool> ShowAndroidAutofillSetupToast(const bus::caller&);
  result<std::string> PendingAndroidAutofill(const bus::caller&);
  result<std::string> PendingAndroidKeyboardAutofill(const bus::caller&);
  result<std::string> ListAndroidAutofillAccounts(const bus::caller&, const std::string&, std::string);
  result<bool> CompleteAndroidAutofill(const bus::caller&, const std::string&, std::string, std::string, bool);

  // Android input injection.
  result<void> ShowAndroidKeyboard();
  result<bool> InjectAndroidCursor(const bus::caller&, int32_t, int32_t, bool);
  result<bool> InjectAndroidKey(const bus::caller&, int32_t, std::string);
  result<bool> InjectAndroidSwipe(const bus::caller&, std::string, bool);
  result<void> EndAndroidKeyboard(const bus::caller&);

  // Android process identification.
  result<bool> CursorTargetIsAndroid(const bus::caller&, int32_t);
  result<std::string> CredentialProcessApplication(const bus::caller&, int32_t);
  result<std::string> CurrentAndroidApplication(const bus::caller&);

  // Composition.
  result<std::string> StartComposition(const bus::caller&, std::string, std::string, bool);
  result<std::string> StartCompositionWithOptions(const bus::caller&, std::string, std::string, bool, std::string);
  result<std::string> UpdateComposition(const bus::caller&, std::string, uint32_t, std::string, std::string);
  result<bool> EndComposition(const bus::caller&, std::string);

  // Content status.
  result<std::string> ContentStatus();

  // Content install.
  result<bool> InstallContent(std::string);
  result<bool> CancelContentInstall(std::string);
  result<bool> RemoveContent(std::string);

  // Custom layouts.
  result<std::string> ListCustomLayouts();
  result<std::string> SaveCustomLayout(std::string);
  result<std::string> DeleteCustomLayout(std::string);
  result<std::string> ExportCustomLayout(std::string);
  result<std::string> ImportCustomLayout(std::string);

  // Layout editor launcher.
  result<void> OpenLayoutEditor();
  result<bool> GetLayoutEditorLauncherVisible();
  result<bool> SetLayoutEditorLauncherVisible(bool);

  // Keyboard modes and hardware keyboard.
  result<bool> SetKeepVirtualKeyboardWithHardware(bool);
  result<std::string> SetHardwareDeadKeys(bool);
  result<int32_t> SetKeyboardMode(std::string, int32_t);
  result<std::string> GetKeyboardModes();

  // Voice input.
  result<std::string> VoiceStatus();
  result<bool> StartVoiceInput(const bus::caller&, std::string);
  result<std::string> StopVoiceInput(std::string);
  result<bool> CancelVoiceInput();
  result<std::string> VoiceInputUpdate(std::string, int32_t);

  // Clipboard history.
  result<bool> RecordClipboard(std::string, int32_t);
  result<std::string> ListClipboard();
  result<bool> SetClipboardPinned(std::string, bool, int32_t);
  result<bool> DeleteClipboard(std::string);
  result<bool> ClearClipboardHistory();
  result<bool> SuppressClipboardCapture(const bus::caller&, const std::string&, const std::string&);

  // Emoji search.
  result<std::string> SearchEmoji(std::string, std::string);

  // Key sounds.
  result<bool> PlayKeySound(std::string, int32_t);
  result<int32_t> GetKeySoundMode();
  result<int32_t> SetKeySoundMode(int32_t);

  // Uninstall.
  result<void> UninstallKeyboard(bool, bool, bool, bool);
  result<void> CloseSettings();

 private:
  // Vault helpers shared by the vault and credential methods.
  result<std::string> openVaultSession(const std::string& caller, bool create);
  result<std::string> initializeVaultSession(const bus::caller& caller);
  result<std::string> unlockVaultSession(const std::string& caller);
  result<void> authenticateVault(const bus::caller& caller);
  result<bool> offerCredentialSave(const bus::caller& caller, std::string_view label, std::string_view origin,
                                   std::string_view username, std::string_view password);
  void refreshCredentialIndex(const vaultListing& listing);
  void refreshCredentialIndexFromVault();
  // Custom layouts: the settings mirror of the stored set and its announcement.
  static customLayoutStore::mirrorWriter customLayoutMirror();
  void emitCustomLayoutsChanged(const std::string& document);
  // Voice input and key sounds with the system's programs and the selected voice model.
  static voiceSettings voiceInputSettings(const std::string& voiceDirectory);
  static keySoundSettings keySoundPlayerSettings();
  // What the uninstall needs of the running service.
  keyboardRemoval keyboardRemovalForService();
  // Whether a caller is still on the bus: not among the names seen leaving, and known to the
  // bus daemon.
  bool callerConnected(const std::string& uniqueName);
  // Whether processId is the application on top.
  bool foregroundIs(int32_t processId) const;
  // What the Android autofill bridge asks of the service.
  androidAutofillHooks androidAutofillHooksForService();
  bool androidAutofillSavingAllowed();
  std::string androidAutofillLabel(std::string_view packageName, std::string_view origin);
  result<void> saveAuthenticatedAndroidLogin(const androidLoginRequest& request);
  // Around a vault unlock the keyboard starts: hides and shows its Android account chooser.
  std::string suspendAndroidKeyboard(const std::string& owner);
  void restoreAndroidKeyboard(const std::string& owner, const std::string& id);

  bus::connection* bus_;
  serviceDirectories directories_;
  std::unique_ptr<secureFileCodec> codec_;
  std::unique_ptr<contentManager> content_;
  std::unique_ptr<learnedStore> learned_;
  std::unique_ptr<historyStore> history_;
  std::unique_ptr<urlHistoryStore> urls_;
  std::unique_ptr<clipboardStore> clipboard_;
  clipboardGuard clipboardGuard_;
  std::unique_ptr<secureFileCodec> vaultCodec_;
  std::unique_ptr<vaultStore> vault_;
  std::unique_ptr<credentialMatchIndex> credentialIndex_;
  learnedEncryption encryption_;
  callerTrust trust_;
  departedNames departed_;  // filled by ownerDisconnected before anything is released
  browserOriginProbe originProbe_;
  engineProcess engine_;
  swipeProcess swipeEngine_;
  predictionProcess predictionEngine_;
  compositionSession composition_;
  customLayoutStore layouts_;
  layoutEditorLauncher launcher_;
  taskGroup settingsTasks_;
  voiceInput voice_;
  keySoundPlayer sounds_;
  androidInjection androidInput_;  // with the Android cursor stream
  typingSources sources_;  // the workers and learned data above, for the typing algorithms
  vaultKeyManager vaultKeys_;
  deviceAuthenticator deviceAuth_;
  nativeCredentialEditor editor_;
  credentialFocusNavigator focusNavigator_;
  vaultSessions sessions_;
  // The Android autofill bridge, from start-up on (null when its configuration is unusable).
  std::unique_ptr<androidAutofillBridge> androidAutofillOwner_;
  std::atomic<androidAutofillBridge*> androidAutofill_{nullptr};
  taskGroup androidTasks_;  // the setup hint
  std::function<void()> exitProcess_;
  taskGroup removalTasks_;  // uninstalls and the delayed exit after CloseSettings
  // Last: its handshake tasks use the members above and are joined when it goes.
  vaultUnlockHandshakes unlocks_;
};

// The bus interface of the service: all methods in table order and the signals.
bus::interfaceDescription serviceInterface(service& s);

inline constexpr const char* serviceBusName = "org.zell.QiroKeyboard1";
inline constexpr const char* serviceObjectPath = "/org/zell/QiroKeyboard1";
inline constexpr const char* serviceInterfaceName = "org.zell.QiroKeyboard1";
inline constexpr const char* serviceVersion = "0.9.1";

}  // namespace qiro
