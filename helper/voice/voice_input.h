#pragma once

// Offline dictation: PulseAudio's recording client records the microphone into a raw audio file
// (signed 16-bit little-endian, 16 kHz, mono), the keyboard polls for progress and previews, the
// service decides when an utterance has ended, and a separate worker program transcribes it.
// At most one recording and one transcription exist at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/content/voice_model.h"

namespace qiro {

// What the analysis of a block of recorded audio found.
struct voiceActivity {
  bool speechDetected = false;
  int64_t durationMillis = 0;
  int64_t trailingSilenceMillis = 0;
};

// Frames of 1,600 samples (100 ms; a partial last frame is ignored) with a root mean square of
// at least 0.0065 are speech; speech is detected from two such frames on. A trailing odd byte is
// ignored.
voiceActivity analyzeVoiceActivity(std::string_view audio);

// The PulseAudio source to record from, chosen from "pactl list short sources" (2-second
// deadline): monitor and null sources are skipped, the first name containing "primary_input"
// wins, else the first name left. "" when there is none or pactl is missing or fails.
std::string pulseAudioInputSource(const std::string& pactl);

// The worker's language argument: "en" for an English-only model; otherwise the speech codes of
// the keyboard languages (comma-separated, normalised as the typing languages are), in order and
// without repeats, joined with ","; "en" when none has a code.
std::string voiceLanguageArgument(std::string_view languages, bool englishOnly);

// How long a transcription may take with a model of this size tier: the base deadline (20 s for
// previews, 90 s for final text) for tier 39, longer for the slower models.
std::chrono::seconds voiceTranscriptionDeadline(int sizeTier, std::chrono::seconds base);

struct voiceSettings {
  std::string voiceDirectory;        // <data>/voice: recordings and preview snapshots
  std::string pactl, parec, worker;  // absolute program paths
  // The selected model and its file ("" when it is not installed), asked at every use.
  std::function<resolvedVoiceModelFile()> model;
  // The clock of the recording's start and of the minimum length; steady_clock when unset.
  std::function<std::chrono::steady_clock::time_point()> now = {};
  // Replaces every transcription deadline when set; tests use it to reach a deadline quickly.
  std::optional<std::chrono::nanoseconds> deadlineOverride = {};
};

class voiceInput {
 public:
  explicit voiceInput(voiceSettings settings);
  // Cancels the recording and the transcription that are running.
  ~voiceInput();
  voiceInput(const voiceInput&) = delete;
  voiceInput& operator=(const voiceInput&) = delete;

  // {"available","model","modelId","offline","recording","source","transcribing"}.
  result<std::string> status();
  // Starts recording; false when voice input is unavailable or a recording or transcription is
  // running. File system errors of the recording file are returned.
  result<bool> start();
  // A progress poll: {"recording","final","text","speech_detected","duration_ms",
  // "trailing_silence_ms"}. silenceMillis > 0 lets the poll end the utterance after that much
  // silence (clamped to 800..3000 ms) and return the final text; <= 0 leaves ending to stop().
  result<std::string> update(std::string_view languages, int32_t silenceMillis);
  // Ends the recording and returns its transcription; "" when there was none or it was shorter
  // than 300 ms.
  result<std::string> stop(std::string_view languages);
  // Discards the recording and kills a running transcription; true when there was either.
  bool cancel();

  struct recording;
  struct transcription;

 private:
  result<std::string> runVoiceTranscription(const std::string& audioPath, std::string_view languages,
                                            std::chrono::seconds baseDeadline);
  std::chrono::steady_clock::time_point now() const;

  voiceSettings settings_;
  std::mutex voiceMu;  // guards the three fields below; never held while a process runs
  std::shared_ptr<recording> voiceRecording;
  std::shared_ptr<transcription> voiceTranscription;
  std::optional<context> voiceTranscriptionCancel;
  std::mutex voiceWorkMu;  // one transcription at a time
};

}  // namespace qiro
