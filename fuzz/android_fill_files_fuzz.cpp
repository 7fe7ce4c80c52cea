// What the keyboard's reach into applications reads from outside: the native browser editor's
// reply and the Android autofill bridge's configuration file. Any bytes are decoded or refused;
// a reply that decodes survives its own JSON unchanged, and a configuration that loads keeps the
// token rule and survives a write and a load.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/android/android_autofill_state.h"
#include "helper/vault/native_credential_fill.h"

namespace {

void checkEditorReply(std::string_view input) {
  auto decoded = qiro::decodeNativeCredentialContext(input);
  if (!decoded) return;
  auto encoded = qiro::encodeNativeCredentialContext(*decoded);
  FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  auto again = qiro::decodeNativeCredentialContext(*encoded);
  FUZZ_CHECK(again.has_value(), again.error().message());
  FUZZ_CHECK(*again == *decoded, *encoded);
}

void checkBridgeConfiguration(std::string_view input) {
  qiro::fuzz::clearScratchDirectory();
  const std::string path = qiro::fuzz::writeScratchFile("android-autofill.json", input);
  auto loaded = qiro::loadAndroidAutofillState(path);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().message() == "invalid Android autofill configuration", loaded.error().message());
    return;
  }
  if (loaded->enabled || !loaded->token.empty()) FUZZ_CHECK(loaded->token.size() == 64, loaded->token);
  const std::string copy = qiro::fuzz::scratchDirectory() + "/written.json";
  auto saved = qiro::saveAndroidAutofillState(copy, *loaded);
  FUZZ_CHECK(saved.has_value(), saved.error().message());
  auto reloaded = qiro::loadAndroidAutofillState(copy);
  FUZZ_CHECK(reloaded.has_value(), reloaded.error().message());
  FUZZ_CHECK(reloaded->enabled == loaded->enabled && reloaded->token == loaded->token,
             "the configuration changed through a write and a load");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkEditorReply(input);
  checkBridgeConfiguration(input);
  return 0;
}
