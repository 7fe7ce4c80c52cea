#pragma once

// The voice transcription models the service knows, which one the user selected, and where its
// file is.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/base/system_paths.h"
#include "helper/content/content_paths.h"

namespace qiro {

struct voiceModel {
  std::string_view id;
  std::string_view displayName;
  std::string_view file;  // below <content root>/voice
  bool englishOnly = false;
  int sizeTier = 0;  // 39, 74 or 244
};

inline constexpr std::string_view defaultVoiceModelID = "voice-multilingual-39";
inline constexpr std::string_view voiceModelSettingKey = "/sailfish/text_input/qiro_keyboard/voiceModel";

// The six models, English ones first.
std::span<const voiceModel> voiceModels();
// The model with this identifier, or null.
const voiceModel* findVoiceModel(std::string_view id);

// Reads one dconf key; the value comes in dconf's text notation ("'voice-english-39'").
using settingReader = std::function<result<std::string>(const std::string& key)>;

// QIRO_VOICE_MODEL (trimmed) when set, else the text between the first pair of single quotes of
// the voiceModel setting; an identifier not in the table (or none) selects the default model.
std::string selectedVoiceModelID(const environmentReader& getenv, const settingReader& readSetting);

struct resolvedVoiceModelFile {
  voiceModel model;
  std::string path;  // "" when the model is not installed
};

// The selected model and the first of <content root>/voice/<file> and, for the default model
// only, the copy shipped under the share directory, that is a non-empty regular file.
resolvedVoiceModelFile resolvedVoiceModel(const environmentReader& getenv, const settingReader& readSetting,
                                          const systemPaths& system = paths());

}  // namespace qiro
