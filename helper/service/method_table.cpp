/*
 * Builds the table through which the service is reached over the bus: one interface description
 * with a name, callable methods and signals that can be emitted. Each method entry ties a wire
 * name to a member function of service and to the one service object passed in, so a call that
 * arrives by name ends in that member. Signals are plain data, a name with typed arguments, and
 * have no handler here. Nothing is registered or sent by this code; the caller gets the finished
 * description and decides what to do with it.
 */
#include "helper/service/service.h"

namespace qiro {

// The service comes in as a non-const reference, and that same reference is handed to every method
// entry; this function makes no copy of it and calls none of its members. Building the description
// therefore has no effect on the service's state, and needs none of its parts to be ready for use.
// Bus calls made through the entries are meant for this one object, so keep it alive for as long
// as calls can arrive.
bus::interfaceDescription serviceInterface(service& s) {
  // Starts out default-constructed and gets its three parts by assignment: name, methods, signals.
  // The parts don't depend on one another, so their order here is free. Each list is assigned as a
  // whole, which means a second assignment further down would replace the first instead of adding
  // to it; put new entries inside the existing braces.
  bus::interfaceDescription iface;
  // Taken from a constant declared elsewhere, so the text isn't repeated here. On D-Bus a client
  // addresses a method by interface and member name together, and a signal match usually names the
  // interface as well. A change of the constant is thus a change for every client, even when all
  // the method and signal names below stay as they are.
  iface.name = serviceInterfaceName;
  // Each entry names its method twice: as a member pointer, which picks the code to run, and as a
  // string, which is the name clients call. The compiler checks the pointer but can't check that
  // the string agrees, so a copied line with only one of the two changed still builds and sends
  // calls to the wrong member. Renaming a member in C++ leaves the wire name alone until the
  // string changes too. Argument types aren't listed, so they can only come from the member's own
  // signature; changing that signature changes what clients must send.
  iface.methods = {
      // Service.
      bus::method<&service::Ping>("Ping", s),

      // Languages.
      bus::method<&service::ListSupportedLanguages>("ListSupportedLanguages", s),

      // Suggestions and correction.
      bus::method<&service::Suggest>("Suggest", s),
      bus::method<&service::Correct>("Correct", s),

      // Context analysis.
      bus::method<&service::Analyze>("Analyze", s),
      bus::method<&service::AnalyzeContext>("AnalyzeContext", s),

      // Swipe typing.
      bus::method<&service::SwipeSuggestions>("SwipeSuggestions", s),
      bus::method<&service::AcceptSwipeCorrection>("AcceptSwipeCorrection", s),

      // Next-word prediction.
      bus::method<&service::NextWords>("NextWords", s),
      bus::method<&service::SetContextPredictionEnabled>("SetContextPredictionEnabled", s),

      // Personal dictionary.
      bus::method<&service::Accept>("Accept", s),
      bus::method<&service::AcceptMulti>("AcceptMulti", s),
      bus::method<&service::AcceptContext>("AcceptContext", s),
      bus::method<&service::ListPersonalWords>("ListPersonalWords", s),
      bus::method<&service::AddPersonalWord>("AddPersonalWord", s),
      bus::method<&service::RemovePersonalWord>("RemovePersonalWord", s),
      bus::method<&service::ClearPersonalWords>("ClearPersonalWords", s),
      bus::method<&service::ForgetWord>("ForgetWord", s),

      // URL history.
      bus::method<&service::RecordURL>("RecordURL", s),
      bus::method<&service::SuggestURLs>("SuggestURLs", s),
      bus::method<&service::ListURLs>("ListURLs", s),
      bus::method<&service::RemoveURL>("RemoveURL", s),
      bus::method<&service::ClearURLs>("ClearURLs", s),

      // Learned-data encryption.
      bus::method<&service::LearnedEncryptionStatus>("LearnedEncryptionStatus", s),
      bus::method<&service::InitializeLearnedEncryption>("InitializeLearnedEncryption", s),
      bus::method<&service::PrepareLearnedEncryptionFromAuthenticatedSettings>("PrepareLearnedEncryptionFromAuthenticatedSettings", s),

      // Learned-data backup.
      bus::method<&service::ExportUserData>("ExportUserData", s),
      bus::method<&service::ImportUserDataFromFile>("ImportUserDataFromFile", s),
      bus::method<&service::ClearPersonalDictionary>("ClearPersonalDictionary", s),

      // Vault key.
      bus::method<&service::VaultStatus>("VaultStatus", s),
      bus::method<&service::InitializeVault>("InitializeVault", s),
      bus::method<&service::InitializeVaultFromAuthenticatedSettings>("InitializeVaultFromAuthenticatedSettings", s),
      bus::method<&service::UnlockVault>("UnlockVault", s),
      bus::method<&service::UnlockVaultFromAuthenticatedSettings>("UnlockVaultFromAuthenticatedSettings", s),
      bus::method<&service::LockVault>("LockVault", s),

      // Vault sessions and device authentication.
      bus::method<&service::BeginVaultUnlock>("BeginVaultUnlock", s),
      bus::method<&service::CancelVaultUnlock>("CancelVaultUnlock", s),
      bus::method<&service::AuthenticateVaultForKeyboard>("AuthenticateVaultForKeyboard", s),
      bus::method<&service::PendingVaultAuthentication>("PendingVaultAuthentication", s),
      bus::method<&service::CompleteVaultAuthentication>("CompleteVaultAuthentication", s),
      bus::method<&service::CancelVaultAuthentication>("CancelVaultAuthentication", s),

      // Credentials.
      bus::method<&service::ListCredentials>("ListCredentials", s),
      bus::method<&service::SearchCredentials>("SearchCredentials", s),
      bus::method<&service::CredentialMatchCount>("CredentialMatchCount", s),
      bus::method<&service::CredentialSavedCount>("CredentialSavedCount", s),
      bus::method<&service::OfferCredentialSave>("OfferCredentialSave", s),
      bus::method<&service::OfferCredentialSaveWithLabel>("OfferCredentialSaveWithLabel", s),
      bus::method<&service::SaveCredential>("SaveCredential", s),
      bus::method<&service::UpdateCredential>("UpdateCredential", s),
      bus::method<&service::DeleteCredential>("DeleteCredential", s),
      bus::method<&service::CredentialSecret>("CredentialSecret", s),

      // Password import.
      bus::method<&service::ImportPasswordsFromFile>("ImportPasswordsFromFile", s),
      bus::method<&service::ImportPasswordsFromFileWithPassword>("ImportPasswordsFromFileWithPassword", s),
      bus::method<&service::ImportFirefoxPasswords>("ImportFirefoxPasswords", s),
      bus::method<&service::ImportChromePasswords>("ImportChromePasswords", s),

      // Password export.
      bus::method<&service::ExportPasswords>("ExportPasswords", s),

      // Browser credential fill.
      bus::method<&service::NativeBrowserCredentialContext>("NativeBrowserCredentialContext", s),
      bus::method<&service::RestoreNativeCredentialField>("RestoreNativeCredentialField", s),
      bus::method<&service::RestoreNativeCredentialFocus>("RestoreNativeCredentialFocus", s),
      bus::method<&service::AutofillNativeCredential>("AutofillNativeCredential", s),
      bus::method<&service::CurrentBrowserOrigin>("CurrentBrowserOrigin", s),
      bus::method<&service::CurrentAndroidBrowserOrigin>("CurrentAndroidBrowserOrigin", s),
      bus::method<&service::FocusCredentialField>("FocusCredentialField", s),

      // Android autofill.
      bus::method<&service::AndroidAutofillSetupToken>("AndroidAutofillSetupToken", s),
      bus::method<&service::GetAndroidAutofillState>("GetAndroidAutofillState", s),
      bus::method<&service::SetAndroidAutofillEnabled>("SetAndroidAutofillEnabled", s),
      bus::method<&service::ShowAndroidAutofillSetupToast>("ShowAndroidAutofillSetupToast", s),
      bus::method<&service::PendingAndroidAutofill>("PendingAndroidAutofill", s),
      bus::method<&service::PendingAndroidKeyboardAutofill>("PendingAndroidKeyboardAutofill", s),
      bus::method<&service::ListAndroidAutofillAccounts>("ListAndroidAutofillAccounts", s),
      bus::method<&service::CompleteAndroidAutofill>("CompleteAndroidAutofill", s),

      // Android input injection.
      bus::method<&service::ShowAndroidKeyboard>("ShowAndroidKeyboard", s),
      bus::method<&service::InjectAndroidCursor>("InjectAndroidCursor", s),
      bus::method<&service::InjectAndroidKey>("InjectAndroidKey", s),
      bus::method<&service::InjectAndroidSwipe>("InjectAndroidSwipe", s),
      bus::method<&service::EndAndroidKeyboard>("EndAndroidKeyboard", s),

      // Android process identification.
      bus::method<&service::CursorTargetIsAndroid>("CursorTargetIsAndroid", s),
      bus::method<&service::CredentialProcessApplication>("CredentialProcessApplication", s),
      bus::method<&service::CurrentAndroidApplication>("CurrentAndroidApplication", s),

      // Composition.
      bus::method<&service::StartComposition>("StartComposition", s),
      bus::method<&service::StartCompositionWithOptions>("StartCompositionWithOptions", s),
      bus::method<&service::UpdateComposition>("UpdateComposition", s),
      bus::method<&service::EndComposition>("EndComposition", s),

      // Content status.
      bus::method<&service::ContentStatus>("ContentStatus", s),

      // Content install.
      bus::method<&service::InstallContent>("InstallContent", s),
      bus::method<&service::CancelContentInstall>("CancelContentInstall", s),
      bus::method<&service::RemoveContent>("RemoveContent", s),

      // Custom layouts.
      bus::method<&service::ListCustomLayouts>("ListCustomLayouts", s),
      bus::method<&service::SaveCustomLayout>("SaveCustomLayout", s),
      bus::method<&service::DeleteCustomLayout>("DeleteCustomLayout", s),
      bus::method<&service::ExportCustomLayout>("ExportCustomLayout", s),
      bus::method<&service::ImportCustomLayout>("ImportCustomLayout", s),

      // Layout editor launcher.
      bus::method<&service::OpenLayoutEditor>("OpenLayoutEditor", s),
      bus::method<&service::GetLayoutEditorLauncherVisible>("GetLayoutEditorLauncherVisible", s),
      bus::method<&service::SetLayoutEditorLauncherVisible>("SetLayoutEditorLauncherVisible", s),

      // Keyboard modes and hardware keyboard.
      bus::method<&service::SetKeepVirtualKeyboardWithHardware>("SetKeepVirtualKeyboardWithHardware", s),
      bus::method<&service::SetHardwareDeadKeys>("SetHardwareDeadKeys", s),
      bus::method<&service::SetKeyboardMode>("SetKeyboardMode", s),
      bus::method<&service::GetKeyboardModes>("GetKeyboardModes", s),

      // Voice input.
      bus::method<&service::VoiceStatus>("VoiceStatus", s),
      bus::method<&service::StartVoiceInput>("StartVoiceInput", s),
      bus::method<&service::StopVoiceInput>("StopVoiceInput", s),
      bus::method<&service::CancelVoiceInput>("CancelVoiceInput", s),
      bus::method<&service::VoiceInputUpdate>("VoiceInputUpdate", s),

      // Clipboard history.
      bus::method<&service::RecordClipboard>("RecordClipboard", s),
      bus::method<&service::ListClipboard>("ListClipboard", s),
      bus::method<&service::SetClipboardPinned>("SetClipboardPinned", s),
      bus::method<&service::DeleteClipboard>("DeleteClipboard", s),
      bus::method<&service::ClearClipboardHistory>("ClearClipboardHistory", s),
      bus::method<&service::SuppressClipboardCapture>("SuppressClipboardCapture", s),

      // Emoji search.
      bus::method<&service::SearchEmoji>("SearchEmoji", s),

      // Key sounds.
      bus::method<&service::PlayKeySound>("PlayKeySound", s),
      bus::method<&service::GetKeySoundMode>("GetKeySoundMode", s),
      bus::method<&service::SetKeySoundMode>("SetKeySoundMode", s),

      // Uninstall.
      bus::method<&service::UninstallKeyboard>("UninstallKeyboard", s),
      bus::method<&service::CloseSettings>("CloseSettings", s),
  };
  // Each signal is a name and an ordered list of argument name and D-Bus type code: "s" is a
  // string, "i" a 32-bit signed integer, "b" a boolean. KeyboardModeChanged, for example, carries
  // a string and then an integer, signature "si", while androidAutofillRequested has an empty list
  // and carries nothing. D-Bus names are case-sensitive, so that lower-case first letter is part
  // of the name. Unlike the methods, these entries point to no code, so the compiler can't compare
  // them with the places that emit; change both together, argument order included.
  iface.signals = {
      {"KeyboardModeChanged", {{"orientation", "s"}, {"mode", "i"}}},
      {"KeySoundModeChanged", {{"mode", "i"}}},
      {"ContentChanged", {{"id", "s"}, {"state", "s"}}},
      {"UninstallFailed", {{"message", "s"}}},
      {"UninstallFinished", {{"message", "s"}}},
      {"androidAutofillRequested", {}},
      {"VaultUnlockCompleted", {{"request", "s"}, {"token", "s"}}},
      {"CustomLayoutsChanged", {{"document", "s"}}},
      {"LayoutEditorLauncherChanged", {{"visible", "b"}}},
  };
  // The description is a local returned by value, and no static state is kept, so each call builds
  // a separate one. Changing a returned description affects neither an earlier nor a later result.
  return iface;
}

}  // namespace qiro
