#pragma once

// Offline dictation: PulseAudio's recording client records the microphone into a raw audio file
// (signed 16-bit little-endian, 16 kHz, mono), the keyboard polls for progress and previews, the
// service decides when an utterance has ended, and a separate worker program transcribes it.
// At most one recording and one transcription exist at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/context.h"
#include "helper/base/error.h"
#include "helper/base/task_group.h"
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

// When a recording that nobody attends ends. A poll ends an utterance after 30 s in automatic
// mode and, without speech, after 60 s in manual mode; a recording that no poll looks at any
// more ends on its own at that limit (the automatic one once a poll asked for it), but only when
// no poll has run on it for `unattended`, so that a poll arriving just after the limit still gets
// the final text.
struct voiceLimits {
  std::chrono::milliseconds automatic = std::chrono::seconds(30);
  std::chrono::milliseconds manual = std::chrono::seconds(60);
  std::chrono::milliseconds unattended = std::chrono::seconds(5);
};

struct voiceSettings {
  std::string voiceDirectory;        // <data>/voice: recordings and preview snapshots
  std::string pactl, parec, worker;  // absolute program paths
  // The selected model and its file ("" when it is not installed), asked at every use.
  std::function<resolvedVoiceModelFile()> model;
  // The clock of the recording's start and of the minimum length; steady_clock when unset.
  std::function<std::chrono::steady_clock::time_point()> now = {};
  // Replaces every transcription deadline when set; tests use it to reach a deadline quickly.
  std::optional<std::chrono::nanoseconds> deadlineOverride = {};
  voiceLimits limits = {};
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
  // Starts recording for starter (the caller's unique bus name; "" for none); false when voice
  // input is unavailable or a recording or transcription is running. File system errors of the
  // recording file are returned.
  result<bool> start(std::string starter = {});
  // A progress poll: {"recording","final","text","speech_detected","duration_ms",
  // "trailing_silence_ms"}. silenceMillis > 0 lets the poll end the utterance after that much
  // silence (clamped to 800..3000 ms) and return the final text; <= 0 leaves ending to stop().
  result<std::string> update(std::string_view languages, int32_t silenceMillis);
  // Ends the recording and returns its transcription; "" when there was none or it was shorter
  // than 300 ms.
  result<std::string> stop(std::string_view languages);
  // Discards the recording and kills a running transcription; true when there was either.
  bool cancel();
  // Discards the recording when name started it: its starter has left the bus. The recorder is
  // ended on a task of its own, so the caller does not wait for it. True when there was one.
  bool starterVanished(const std::string& name);
  // The unique bus name that started the running recording; "" when none runs or it has none.
  std::string starter();
  // Deletes the recordings and snapshots ("voice-*.pcm") left in the voice directory by a run
  // that ended without cleaning up; does nothing once a recording or transcription has begun.
  void removeStaleRecordings();

  struct recording;
  struct transcription;

 private:
  result<std::string> runVoiceTranscription(const std::string& audioPath, std::string_view languages,
                                            std::chrono::seconds baseDeadline);
  std::chrono::steady_clock::time_point now() const;
  // Ends rec once nobody attends it (voiceLimits); returns when rec is no longer the running
  // recording or the group stops.
  void limitTask(const context& group, const std::shared_ptr<recording>& rec);
  // Under voiceMu: takes the running recording and wakes the limit task.
  std::shared_ptr<recording> takeRecordingLocked();

  voiceSettings settings_;
  std::mutex voiceMu;  // guards the three fields below; never held while a process runs
  std::shared_ptr<recording> voiceRecording;
  std::shared_ptr<transcription> voiceTranscription;
  std::optional<context> voiceTranscriptionCancel;
  std::mutex voiceWorkMu;  // one transcription at a time
  // Signalled under voiceMu when the recording is taken, a poll ends, or the tasks stop.
  std::condition_variable recordingChanged;
  taskGroup tasks_;  // the limit task of the recording, and recorders ended in the background
};

}  // namespace qiro
