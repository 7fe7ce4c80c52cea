// Key sounds and emoji search.

#include "helper/aids/emoji_search.h"
#include "helper/base/files.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/service/service.h"
#include "helper/service/settings.h"

namespace qiro {

namespace {

// Ends in a slash because keySoundKey appends the key name directly.
constexpr std::string_view keySoundDirectory = "/sailfish/text_input/qiro_keyboard/";

std::string keySoundKey(std::string_view name) { return std::string(keySoundDirectory) + std::string(name); }

}  // namespace

// The clock is monotonic, so a change of the system time cannot distort intervals measured with
// it.
keySoundSettings service::keySoundPlayerSettings() {
  return keySoundSettings{.soundsDir = joinPath(paths().shareDirectory, "sounds"),
                          .pactl = paths().pactl,
                          .paplay = paths().paplay,
                          .now = [] { return std::chrono::steady_clock::now(); }};
}

result<bool> service::PlayKeySound(std::string kind, int32_t volume) { return sounds_.play(kind, volume); }

result<int32_t> service::SetKeySoundMode(int32_t mode) {
  // Out-of-range values are pulled in, 7 to 2 and -1 to 0, and the result returned is the mode
  // actually stored.
  mode = std::clamp(mode, 0, 2);
  // The mode is stored as a number and as the two older switches: 1 gives enabled without
  // following the system, 0 turns both off. The first failing write ends the loop and leaves
  // earlier ones in place.
  const std::pair<std::string, std::string> writes[] = {
      {keySoundKey("keySoundMigrationDone"), "true"},
      {keySoundKey("keySoundMode"), std::to_string(mode)},
      {keySoundKey("keySoundEnabled"), mode != 0 ? "true" : "false"},
      {keySoundKey("keySoundFollowSystem"), mode == 2 ? "true" : "false"},
  };
  for (const auto& [key, value] : writes) {
    if (auto written = dconfWrite(key, value); !written) return fail(written.error());
  }
  if (bus_ != nullptr) {
    // The mode is already stored here, so a failed broadcast is only logged.
    if (auto emitted = bus_->emit("KeySoundModeChanged", mode); !emitted) {
      logf("could not broadcast key sound mode: {}", emitted.error().message());
    }
  }
  return mode;
}

result<int32_t> service::GetKeySoundMode() {
  dconfReading stored = dconfRead(keySoundKey("keySoundMode"));
  // A failed read is returned as an error, not taken for an unset key.
  if (!stored.ok()) return fail(*stored.err);
  if (auto mode = parsedKeySoundMode(stored.text)) return *mode;
  // Settings written before the mode key existed: the two older switches.
  dconfReading migrated = dconfRead(keySoundKey("keySoundMigrationDone"));
  if (!migrated.ok()) return fail(*migrated.err);
  // Without the migration mark the older switches are not consulted and the mode is 2. With it,
  // enabled "true" and follow "false" give 1.
  if (trimDconfOutput(migrated.text) != "true") return 2;
  dconfReading enabled = dconfRead(keySoundKey("keySoundEnabled"));
  if (!enabled.ok()) return fail(*enabled.err);
  if (trimDconfOutput(enabled.text) != "true") return 0;
  dconfReading follow = dconfRead(keySoundKey("keySoundFollowSystem"));
  if (!follow.ok()) return fail(*follow.err);
  return trimDconfOutput(follow.text) != "true" ? 1 : 2;
}

result<std::string> service::SearchEmoji(std::string query, std::string languages) {
  auto codes = searchEmojiIndex(joinPath(paths().shareDirectory, "emoji-search-index.json.gz"), query, languages);
  if (!codes) return fail(codes.error());
  // Created as an array so that no match yields [] and not null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (std::string& code : *codes) array.push_back(std::move(code));
  return goJSON(array);
}

}  // namespace qiro
