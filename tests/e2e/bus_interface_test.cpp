// Every method and signal of the service's interface, as a client sees it by introspecting the
// running service, against the interface's published table.

#include <gio/gio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/service_harness.h"
#include "tests/support/test_client.h"

namespace qiro::testing {
namespace {
namespace QIRO_FILE_NAMESPACE {

// Starts the real service, asks it to describe itself through D-Bus introspection, and compares
// the answer with two hand-written tables, one for methods and one for signals. GLib parses the
// returned XML into a tree of infos, and each method is flattened to a pair of type strings that
// can be compared with its table row. Methods are checked in both directions, so a missing,
// changed or extra one fails. Signals are compared as one ordered list. An intended change to the
// interface therefore needs the matching table edited as well.
struct methodSignature {
  // D-Bus type codes of all arguments run together: "ssi" is two strings and an int32, "suss" has
  // a uint32 in second place. "as" is a single argument, an array of strings.
  const char* in;
  const char* out;  // "" for an empty reply
};

// The published methods, written from the interface's table (not from the code): name, the
// in-arguments, the reply. The caller's bus name that some methods receive is not on the wire.
const std::map<std::string, methodSignature>& publishedMethods() {
  // Built on the first call and shared after that, so the returned reference stays valid for the
  // loops and lookups in the test.
  static const std::map<std::string, methodSignature> methods = {
      {"Ping", {"", "s"}},
      {"ListSupportedLanguages", {"", "s"}},
      {"Suggest", {"ssi", "as"}},
      {"Correct", {"ss", "s"}},
      {"Analyze", {"ssiib", "s"}},
      {"AnalyzeContext", {"sssiibbb", "s"}},
      {"SwipeSuggestions", {"ssssib", "s"}},
      {"AcceptSwipeCorrection", {"sss", "b"}},
      {"NextWords", {"ssibb", "s"}},
      {"SetContextPredictionEnabled", {"b", "b"}},
      {"Accept", {"ss", "b"}},
      {"AcceptMulti", {"ss", "b"}},
      {"AcceptContext", {"ssss", "b"}},
      {"ListPersonalWords", {"", "s"}},
      {"AddPersonalWord", {"s", "b"}},
      {"RemovePersonalWord", {"s", "b"}},
      {"ClearPersonalWords", {"", "b"}},
      {"ForgetWord", {"s", "b"}},
      {"RecordURL", {"s", "b"}},
      {"SuggestURLs", {"si", "s"}},
      {"ListURLs", {"", "s"}},
      {"RemoveURL", {"s", "b"}},
      {"ClearURLs", {"", "b"}},
      {"LearnedEncryptionStatus", {"", "s"}},
      {"InitializeLearnedEncryption", {"", "b"}},
      {"PrepareLearnedEncryptionFromAuthenticatedSettings", {"", "b"}},
      {"ExportUserData", {"", "s"}},
      {"ImportUserDataFromFile", {"s", "b"}},
      {"ClearPersonalDictionary", {"", "b"}},
      {"VaultStatus", {"", "s"}},
      {"InitializeVault", {"", "s"}},
      {"InitializeVaultFromAuthenticatedSettings", {"", "s"}},
      {"UnlockVault", {"", "s"}},
      {"UnlockVaultFromAuthenticatedSettings", {"", "s"}},
      {"LockVault", {"s", "b"}},
      {"BeginVaultUnlock", {"s", "b"}},
      {"CancelVaultUnlock", {"s", "b"}},
      {"AuthenticateVaultForKeyboard", {"s", "b"}},
      {"PendingVaultAuthentication", {"", "s"}},
      {"CompleteVaultAuthentication", {"s", "b"}},
      {"CancelVaultAuthentication", {"s", "b"}},
      {"ListCredentials", {"s", "s"}},
      {"SearchCredentials", {"ss", "s"}},
      {"CredentialMatchCount", {"s", "i"}},
      {"CredentialSavedCount", {"", "i"}},
      {"OfferCredentialSave", {"sss", "b"}},
      {"OfferCredentialSaveWithLabel", {"ssss", "b"}},
      {"SaveCredential", {"sssss", "b"}},
      {"UpdateCredential", {"ssssss", "b"}},
      {"DeleteCredential", {"ss", "b"}},
      {"CredentialSecret", {"sss", "s"}},
      {"ImportPasswordsFromFile", {"ss", "s"}},
      {"ImportPasswordsFromFileWithPassword", {"sss", "s"}},
      {"ImportFirefoxPasswords", {"s", "s"}},
      {"ImportChromePasswords", {"s", "s"}},
      {"ExportPasswords", {"ss", "s"}},
      {"NativeBrowserCredentialContext", {"", "s"}},
      {"RestoreNativeCredentialField", {"siss", "b"}},
      {"RestoreNativeCredentialFocus", {"iss", "b"}},
      {"AutofillNativeCredential", {"ssiss", "b"}},
      {"CurrentBrowserOrigin", {"", "s"}},
      {"CurrentAndroidBrowserOrigin", {"s", "s"}},
      {"FocusCredentialField", {"s", "b"}},
      {"AndroidAutofillSetupToken", {"", "s"}},
      {"GetAndroidAutofillState", {"", "s"}},
      {"SetAndroidAutofillEnabled", {"b", "b"}},
      {"ShowAndroidAutofillSetupToast", {"", "b"}},
      {"PendingAndroidAutofill", {"", "s"}},
      {"PendingAndroidKeyboardAutofill", {"", "s"}},
      {"ListAndroidAutofillAccounts", {"ss", "s"}},
      {"CompleteAndroidAutofill", {"sssb", "b"}},
      {"ShowAndroidKeyboard", {"", ""}},
      {"InjectAndroidCursor", {"iib", "b"}},
      {"InjectAndroidKey", {"is", "b"}},
      {"InjectAndroidSwipe", {"sb", "b"}},
      {"EndAndroidKeyboard", {"", ""}},
      {"CursorTargetIsAndroid", {"i", "b"}},
      {"CredentialProcessApplication", {"i", "s"}},
      {"CurrentAndroidApplication", {"", "s"}},
      {"StartComposition", {"ssb", "s"}},
      {"StartCompositionWithOptions", {"ssbs", "s"}},
      {"UpdateComposition", {"suss", "s"}},
      {"EndComposition", {"s", "b"}},
      {"ContentStatus", {"", "s"}},
      {"InstallContent", {"s", "b"}},
      {"CancelContentInstall", {"s", "b"}},
      {"RemoveContent", {"s", "b"}},
      {"ListCustomLayouts", {"", "s"}},
      {"SaveCustomLayout", {"s", "s"}},
      {"DeleteCustomLayout", {"s", "s"}},
      {"ExportCustomLayout", {"s", "s"}},
      {"ImportCustomLayout", {"s", "s"}},
      {"OpenLayoutEditor", {"", ""}},
      {"GetLayoutEditorLauncherVisible", {"", "b"}},
      {"SetLayoutEditorLauncherVisible", {"b", "b"}},
      {"SetKeepVirtualKeyboardWithHardware", {"b", "b"}},
      {"SetHardwareDeadKeys", {"b", "s"}},
      {"SetKeyboardMode", {"si", "i"}},
      {"GetKeyboardModes", {"", "s"}},
      {"VoiceStatus", {"", "s"}},
      {"StartVoiceInput", {"s", "b"}},
      {"StopVoiceInput", {"s", "s"}},
      {"CancelVoiceInput", {"", "b"}},
      {"VoiceInputUpdate", {"si", "s"}},
      {"RecordClipboard", {"si", "b"}},
      {"ListClipboard", {"", "s"}},
      {"SetClipboardPinned", {"sbi", "b"}},
      {"DeleteClipboard", {"s", "b"}},
      {"ClearClipboardHistory", {"", "b"}},
      {"SuppressClipboardCapture", {"ss", "b"}},
      {"SearchEmoji", {"ss", "s"}},
      {"PlayKeySound", {"si", "b"}},
      {"GetKeySoundMode", {"", "i"}},
      {"SetKeySoundMode", {"i", "i"}},
      {"UninstallKeyboard", {"bbbb", ""}},
      {"CloseSettings", {"", ""}},
  };
  return methods;
}

// The published signals in their published order: name, then each argument as name:type.
const std::vector<std::string> publishedSignals = {
    "KeyboardModeChanged orientation:s mode:i",
    "KeySoundModeChanged mode:i",
    "ContentChanged id:s state:s",
    "UninstallFailed message:s",
    "UninstallFinished message:s",
    "androidAutofillRequested",
    "VaultUnlockCompleted request:s token:s",
    "CustomLayoutsChanged document:s",
    "LayoutEditorLauncherChanged visible:b",
};

// GLib hands over arguments as a null-terminated array of pointers, and the array itself may be
// null when there are none; both cases end the loop, and an empty list gives "". Three arguments
// of types s, s and i give "ssi", the form used in the table.
std::string joinedSignature(GDBusArgInfo** args) {
  std::string signature;
  for (GDBusArgInfo** arg = args; arg != nullptr && *arg != nullptr; ++arg) signature += (*arg)->signature;
  return signature;
}

TEST(BusInterface, EveryMethodAndSignalAsPublished) {
  // A map keeps one entry per key, so a name written twice in the initializer would vanish without
  // an error; the fixed count catches that, and also a row lost in editing. Adding or removing a
  // method means changing this number together with the table.
  ASSERT_EQ(publishedMethods().size(), 116u);  // the table itself is complete

  serviceHarness harness;
  // The handle is held until the test ends, because a discarded result would be destroyed at once
  // while the calls below still need the running service.
  auto service = harness.start();
  auto connected = testClient::connect(harness.busAddress());
  ASSERT_TRUE(connected) << connected.error().message();
  // Introspect belongs to the standard Introspectable interface, not to the service's own one, and
  // takes no arguments, hence the null parameters. Its reply is a single string of XML.
  const callReply reply = (*connected)->call("org.zell.QiroKeyboard1", "/org/zell/QiroKeyboard1",
                                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  ASSERT_TRUE(reply.ok()) << reply.message;

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(reply.str().c_str(), &error);
  // The streamed message is evaluated only when the assertion fails, which is exactly when GLib
  // has returned null and filled in the error; on success the error is still null and must not be
  // read.
  ASSERT_NE(node, nullptr) << error->message;
  // The result points into the node's tree and carries no reference of its own, so the node has to
  // live until the last signal has been read.
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, "org.zell.QiroKeyboard1");
  ASSERT_NE(iface, nullptr);

  // Every published method with its exact signatures, and nothing else.
  std::map<std::string, std::pair<std::string, std::string>> served;
  // The same null-terminated layout as for arguments: a null array means the interface has no
  // methods.
  for (GDBusMethodInfo** m = iface->methods; m != nullptr && *m != nullptr; ++m) {
    // emplace leaves the first entry in place when the name is already there and reports false, so
    // a method listed twice is seen here instead of silently overwriting its earlier signatures.
    const bool fresh =
        served.emplace((*m)->name, std::pair(joinedSignature((*m)->in_args), joinedSignature((*m)->out_args))).second;
    EXPECT_TRUE(fresh) << "listed twice: " << (*m)->name;
  }
  // These checks do not abort the test, so one run reports all differences between the table and
  // the service.
  for (const auto& [name, want] : publishedMethods()) {
    const auto it = served.find(name);
    if (it == served.end()) {
      ADD_FAILURE() << "missing method " << name;
      // Without an entry there are no signatures to compare, and the iterator must not be
      // dereferenced.
      continue;
    }
    // The left side is a std::string, so this compares text and not pointers. A swapped argument
    // order shows up too: "si" does not equal "is".
    EXPECT_EQ(it->second.first, want.in) << name << " in-arguments";
    EXPECT_EQ(it->second.second, want.out) << name << " reply";
  }
  // The other direction: a method that is served but not in the table would pass the loop above
  // unnoticed.
  for (const auto& [name, signatures] : served) {
    EXPECT_TRUE(publishedMethods().contains(name)) << "unpublished method " << name;
  }

  // A vector and not a map, because the order in which signals are listed is part of what is
  // compared.
  std::vector<std::string> signals;
  for (GDBusSignalInfo** s = iface->signals; s != nullptr && *s != nullptr; ++s) {
    // A signal without arguments stays just its name, as with "androidAutofillRequested".
    std::string entry = (*s)->name;
    for (GDBusArgInfo** arg = (*s)->args; arg != nullptr && *arg != nullptr; ++arg) {
      // Argument names count for signals, unlike for methods: mode of type i becomes " mode:i". A
      // nameless argument is written as "?", which keeps a null pointer out of the string and
      // still differs from the table.
      entry += std::string(" ") + ((*arg)->name != nullptr ? (*arg)->name : "?") + ":" + (*arg)->signature;
    }
    signals.push_back(entry);
  }
  // Compares element by element in order, so a signal that was moved, renamed, added or dropped
  // fails.
  EXPECT_THAT(signals, ::testing::ElementsAreArray(publishedSignals));
  // Releases the whole tree, including the interface info and its strings; the signal list holds
  // its own copies.
  g_dbus_node_info_unref(node);
}

}  // namespace QIRO_FILE_NAMESPACE
}  // namespace
}  // namespace qiro::testing
