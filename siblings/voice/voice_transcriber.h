// Offline transcription of raw 16 kHz mono signed 16-bit little-endian PCM with pocketsphinx.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "siblings/voice/voice_model_descriptor.h"

namespace qiro::voice {

// Splits the comma-separated language codes ("en", "de,fr"); each code is 2 or 3 lower-case ASCII
// letters. An empty list or a malformed code is an error.
result<std::vector<std::string>> parseLanguageCodes(std::string_view codes);

// Opens the audio file for reading; it must be a regular file.
result<int> openAudioFile(const std::string& path);

// Sends pocketsphinx's log to the error callback's filter: only its errors reach standard error,
// prefixed with the program name. Call once before transcribing.
void quietDecoderLog();

// Loads the model the descriptor names and decodes the audio read from fd (closed by the caller)
// in one utterance. A trailing odd byte is ignored. The result is the best hypothesis with its
// words separated by single spaces; empty when nothing was recognised.
result<std::string> transcribe(const voiceModelDescriptor& model, int fd);

}  // namespace qiro::voice
