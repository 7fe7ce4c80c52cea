// The voice worker's model file: a small text descriptor naming the pocketsphinx acoustic model,
// pronunciation dictionary and either a statistical language model or a JSGF grammar.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro::voice {

// Descriptors larger than this are refused before they are parsed.
inline constexpr std::uintmax_t maxDescriptorBytes = 64 * 1024;

struct voiceModelDescriptor {
  std::filesystem::path hmm;   // acoustic model directory
  std::filesystem::path dict;  // pronunciation dictionary
  std::filesystem::path lm;    // statistical language model, or empty
  std::filesystem::path jsgf;  // JSGF grammar, or empty
};

// Parses the descriptor text; relative paths are taken relative to folder. Errors name the line
// ("line 3: unknown key \"foo\"").
result<voiceModelDescriptor> parseVoiceModelDescriptor(std::string_view text,
                                                       const std::filesystem::path& folder);

// Reads and parses the descriptor file, then checks that what it names exists: hmm a directory,
// the others regular files.
result<voiceModelDescriptor> readVoiceModelDescriptor(const std::filesystem::path& file);

}  // namespace qiro::voice
