// Voice typing: recording through PulseAudio and offline transcription by the voice worker.

#include "helper/content/voice_model.h"
#include "helper/service/service.h"
#include "helper/service/settings.h"

namespace qiro {

voiceSettings service::voiceInputSettings(const std::string& voiceDirectory) {
  voiceSettings settings;
  settings.voiceDirectory = voiceDirectory;
  settings.pactl = paths().pactl;
  settings.parec = paths().parec;
  settings.worker = paths().sibling("qiro-keyboard-voice");
  // A function rather than a value: each call resolves the model afresh, so a changed setting is
  // seen without building these settings again.
  settings.model = [] {
    return resolvedVoiceModel(processEnvironment, [](const std::string& key) -> result<std::string> {
      dconfReading reading = dconfRead(key);
      // A failed read is passed on as an error, so it is not mistaken for a key never written,
      // which reads as empty text.
      if (!reading.ok()) return fail(*reading.err);
      return reading.text;
    });
  };
  return settings;
}

result<std::string> service::VoiceStatus() { return voice_.status(); }

// The recording belongs to its caller: it ends when the caller leaves the bus.
result<bool> service::StartVoiceInput(const bus::caller& caller, std::string) { return voice_.start(caller.name); }

result<std::string> service::VoiceInputUpdate(std::string languages, int32_t silenceMillis) {
  return voice_.update(languages, silenceMillis);
}

result<std::string> service::StopVoiceInput(std::string languages) { return voice_.stop(languages); }

result<bool> service::CancelVoiceInput() { return voice_.cancel(); }

}  // namespace qiro
