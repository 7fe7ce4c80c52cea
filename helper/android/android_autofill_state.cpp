/*
 * Keeps the bridge's enabled flag and token in a small JSON file. Loading reads the bytes, decodes
 * and checks them, and on a decoding failure moves the file away while still returning the error.
 * The intermediate copies held in the raw bytes, the parsed document and the record being written
 * are wiped as soon as they have been used.
 */
#include "helper/android/android_autofill_state.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/wipe_json.h"

namespace qiro {

namespace {

constexpr const char* invalidConfiguration = "invalid Android autofill configuration";

result<androidAutofillState> decodeState(std::string_view text) {
  androidAutofillState state;
  auto document = parseJSONDocument(text);
  if (!document) return fail(invalidConfiguration);
  recordReader reader("androidAutofillState");
  reader.field("enabled", state.enabled).field("token", state.token);
  auto decoded = reader.decode(*document);
  // Wiped before the result is looked at, so success and failure both clear the parsed copy.
  document->wipe();
  if (!decoded) {
    state.wipe();
    return fail(invalidConfiguration);
  }
  // Disabled with an empty token skips the length check, so a saved default state loads again; 63
  // characters are refused whether enabled is true or false.
  if ((state.enabled || !state.token.empty()) && state.token.size() != androidAutofillTokenLength) {
    state.wipe();
    return fail(invalidConfiguration);
  }
  return state;
}

}  // namespace

void androidAutofillState::wipe() noexcept {
  cleanse(token);
  enabled = false;
}

result<androidAutofillState> loadAndroidAutofillState(const std::string& path) {
  auto raw = readFile(path);
  if (!raw) {
    if (raw.error().is(errorKind::notExist)) return androidAutofillState{};
    // Such a file stays where it is: its content was never judged, so it does not reach the move
    // below.
    return fail(raw.error());
  }
  auto state = decodeState(*raw);
  cleanse(*raw);
  if (state) return state;

  auto aside = moveAsideUnreadable(path, std::chrono::system_clock::now());
  if (aside) {
    logf("moved unreadable Android autofill configuration {} to {}", path, *aside);
  } else {
    logf("could not move aside unreadable Android autofill configuration {}: {}", path, aside.error().message());
  }
  return state;
}

result<void> saveAndroidAutofillState(const std::string& path, const androidAutofillState& state) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["enabled"] = state.enabled;
  record["token"] = state.token;
  auto encoded = goJSONSecret(record);
  wipeJSON(record);
  if (!encoded) return fail(encoded.error());
  return writeFileAtomic(path, encoded->view(), 0600);
}

}  // namespace qiro
