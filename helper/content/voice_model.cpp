/*
 * Turns the user's choice of voice model into a table entry and a file path. The identifier comes
 * from the environment or, when that is blank, from the setting, and the default replaces one the
 * table lacks. The file of that entry is then looked up in the content root and, for the default
 * model, in the share directory.
 */
#include "helper/content/voice_model.h"

#include <array>

#include "helper/base/files.h"
#include "helper/base/unicode.h"
#include "helper/content/content_patterns.h"

namespace qiro {
namespace {

// The texts are views of string literals, so a copied entry stays valid for as long as the program
// runs.
constexpr std::array<voiceModel, 6> models{{
    {"voice-english-39", "English - Fastest", "english-39.bin", true, 39},
    {"voice-english-74", "English - Slower, more accurate", "english-74.bin", true, 74},
    {"voice-english-244", "English - Slowest, most accurate", "english-244.bin", true, 244},
    {"voice-multilingual-39", "Multilingual - Default, fastest", "tiny_acft_q8_0.bin", false, 39},
    {"voice-multilingual-74", "Multilingual - Slower, more accurate", "multilingual-74.bin", false, 74},
    {"voice-multilingual-244", "Multilingual - Slowest, most accurate", "multilingual-244.bin", false, 244},
}};

}  // namespace

std::span<const voiceModel> voiceModels() { return models; }

const voiceModel* findVoiceModel(std::string_view id) {
  for (const voiceModel& model : models) {
    if (model.id == id) return &model;
  }
  return nullptr;
}

std::string selectedVoiceModelID(const environmentReader& getenv, const settingReader& readSetting) {
  const std::string configured = getenv("QIRO_VOICE_MODEL");
  std::string id(trimSpace(configured));
  // An unknown identifier in the variable does not lead here; it goes straight to the default
  // below.
  if (id.empty() && readSetting) {
    if (auto value = readSetting(std::string(voiceModelSettingKey))) {
      // Without a match id stays empty, and empty quotes set it to empty, so both end at the
      // default.
      RE2::PartialMatch(*value, quotedTextPattern(), &id);
    }
  }
  if (findVoiceModel(id) == nullptr) return std::string(defaultVoiceModelID);
  return id;
}

resolvedVoiceModelFile resolvedVoiceModel(const environmentReader& getenv, const settingReader& readSetting,
                                          const systemPaths& system) {
  const std::string id = selectedVoiceModelID(getenv, readSetting);
  // The lookup cannot give null, because the selected id is in the table or is the default; the
  // default must therefore stay in the table.
  resolvedVoiceModelFile out{*findVoiceModel(id), {}};
  std::vector<std::string> candidates;
  if (const std::string root = optionalContentRoot(getenv); !root.empty()) {
    candidates.push_back(joinPath(root, "voice", out.model.file));
  }
  // Added after the content root, so an installed copy wins over the shipped one.
  if (out.model.id == defaultVoiceModelID) candidates.push_back(joinPath(system.shareDirectory, "voice", out.model.file));
  for (const std::string& candidate : candidates) {
    if (regularFileAvailable(candidate)) {
      out.path = candidate;
      break;
    }
  }
  return out;
}

}  // namespace qiro
