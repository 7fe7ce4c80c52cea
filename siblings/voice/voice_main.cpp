// qiro-keyboard-voice: offline transcription of one recording with pocketsphinx.
//   qiro-keyboard-voice MODEL_FILE AUDIO_FILE LANGUAGES
// AUDIO_FILE is raw PCM (signed 16-bit little-endian, 16 kHz, mono, no header); MODEL_FILE is the
// descriptor of README.md; LANGUAGES is a comma-separated list of codes such as "en" or "de,fr".
// Prints the transcription as one line on standard output and exits 0; on an error prints one
// message on standard error and exits 1 (2 for a bad command line).

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "helper/base/files.h"
#include "siblings/voice/voice_model_descriptor.h"
#include "siblings/voice/voice_transcriber.h"

namespace {

constexpr const char* program = "qiro-keyboard-voice";

int failWith(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL_FILE AUDIO_FILE LANGUAGES\n", program);
    return 2;
  }
  auto languages = qiro::voice::parseLanguageCodes(argv[3]);
  if (!languages) return failWith(languages.error().message(), 2);

  auto model = qiro::voice::readVoiceModelDescriptor(argv[1]);
  if (!model) return failWith("model: " + model.error().message());
  auto audio = qiro::voice::openAudioFile(argv[2]);
  if (!audio) return failWith("audio: " + audio.error().message());

  // pocketsphinx's models are English: other languages are transcribed with the same model.
  if (std::find(languages->begin(), languages->end(), "en") == languages->end()) {
    std::fprintf(stderr, "%s: the model is English; transcribing \"%s\" with it\n", program, argv[3]);
  }

  // Standard output carries the transcription only: it keeps its own descriptor, and anything a
  // library prints there lands on standard error.
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(*audio);
    return failWith("cannot set up standard output");
  }
  qiro::voice::quietDecoderLog();
  auto text = qiro::voice::transcribe(*model, *audio);
  ::close(*audio);
  if (!text) return failWith(text.error().message());
  if (qiro::writeAllTo(out, *text + "\n") != 0) return failWith("cannot write the transcription");
  return 0;
}
