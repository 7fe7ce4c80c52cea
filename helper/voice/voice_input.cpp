/*
 * Records microphone audio into a file with an external recorder and has an external worker turn
 * it into text. start() spawns the recorder and a limit task; update() polls by examining a
 * snapshot and ends the recording when its speech and length rules say so; stop() and cancel() end
 * it directly. voiceMu guards the shared recording and transcription, and takeRecordingLocked()
 * hands a recording to a single owner, who then finishes the recorder and deletes the file without
 * holding the lock. voiceWorkMu lets one worker run at a time.
 */
#include "helper/voice/voice_input.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/typing/languages.h"

namespace qiro {

using namespace std::chrono_literals;

namespace {

constexpr int64_t sampleRate = 16000;
// 100 ms of audio at 16000 samples a second: the unit in which speech is detected and trailing
// silence is counted.
constexpr size_t frameSamples = 1600;
// Root mean square level of a frame, where full amplitude is 1.0; about 213 on the 16-bit scale of
// 32768.
constexpr double speechLevel = 0.0065;
// In bytes: 60 s x 16000 samples x 2 bytes = 1920000.
constexpr size_t snapshotLimit = 1920000;  // 60 seconds
constexpr auto recorderGrace = 2s;
constexpr auto pactlDeadline = 2s;
constexpr auto minimumRecording = 300ms;
constexpr auto previewDeadline = 20s;
constexpr auto finalDeadline = 90s;
// Counted in runes, not bytes.
constexpr size_t longestText = 4096;

struct speechLanguage {
  std::string_view keyboard;
  std::string_view code;
};

// Keyboard languages, as normalised for typing, to the worker's speech codes.
constexpr std::array<speechLanguage, 36> voiceLanguageCodes{{
    {"EN", "en"},    {"EN_GB", "en"}, {"EN_IN", "en"}, {"NL", "nl"},    {"NL_BE", "nl"},   {"TR", "tr"},
    {"DE", "de"},    {"DE_CH", "de"}, {"FR", "fr"},    {"FR_CA", "fr"}, {"FR_CH", "fr"},   {"ES", "es"},
    {"ES_419", "es"}, {"ES_US", "es"}, {"IT", "it"},   {"IT_CH", "it"}, {"PT_BR", "pt"},   {"PT_PT", "pt"},
    {"SV", "sv"},    {"NB", "no"},    {"DA", "da"},    {"FI", "fi"},    {"PL", "pl"},      {"CS", "cs"},
    {"RO", "ro"},    {"SL", "sl"},    {"HR", "hr"},    {"HU", "hu"},    {"LV", "lv"},      {"LT", "lt"},
    {"EL", "el"},    {"RU", "ru"},    {"SR", "sr"},    {"SR_LATN", "sr"}, {"AR", "ar"},    {"FA", "fa"},
}};

// An unlisted language gives an empty view, which voiceLanguageArgument() skips.
std::string_view speechCode(std::string_view keyboardLanguage) {
  for (const speechLanguage& row : voiceLanguageCodes) {
    if (row.keyboard == keyboardLanguage) return row.code;
  }
  return {};
}

// Go's strings.Fields: the runs of characters between white space.
std::vector<std::string_view> fields(std::string_view line) {
  // Works on decoded runes, so multi-byte white space separates too. The returned views point into
  // the caller's text and must not outlive it.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      const decodedRune r = decodeRune(line.substr(i));
      if (!isSpace(r.rune)) break;
      i += r.size;
    }
    const size_t start = i;
    while (i < line.size()) {
      const decodedRune r = decodeRune(line.substr(i));
      if (isSpace(r.rune)) break;
      i += r.size;
    }
    // After trailing white space start is already at the end of the line, so no empty field is
    // added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Removes a file the service created for audio; a file already gone is fine.
void removeAudioFile(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Deletes a file when the scope ends, on every way out.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  ~removeOnExit() { removeAudioFile(path_); }

 private:
  std::string path_;
};

// A new file prefix + random + ".pcm" in directory, open for writing, mode 0600.
result<std::pair<fileDescriptor, std::string>> createAudioFile(const std::string& directory, std::string_view prefix) {
  // O_EXCL makes a name that already exists fail with EEXIST; only that failure is retried, with
  // fresh random bytes. Other errors return at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto random = randomBytes(8);
    if (!random) return fail(random.error());
    std::string path = joinPath(directory, std::string(prefix) + hexEncode(*random) + ".pcm");
    fileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail(pathError("open", path, errno));
    }
    // open() lets the umask take bits away from the requested mode, so the exact mode is set on
    // the descriptor.
    if (::fchmod(fd.get(), 0600) != 0) {
      // Saved first, because closing and unlinking may overwrite errno.
      const int err = errno;
      fd.close();
      removeAudioFile(path);
      return fail(pathError("chmod", path, err));
    }
    return std::pair{std::move(fd), std::move(path)};
  }
  return fail(pathError("open", joinPath(directory, std::string(prefix) + "*.pcm"), EEXIST));
}

// At most the first limit bytes of the file at path (all of it when shorter).
result<std::string> readPrefix(const std::string& path, size_t limit) {
  const fileDescriptor fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  return readUpTo(fd.get(), limit, path);
}

struct snapshot {
  std::string path;
  std::string audio;
};

// The first 60 seconds of the recording, whole samples only, copied into a new preview file.
// The copy is what a preview transcribes, so the worker never reads a file still being written.
result<snapshot> voiceSnapshot(const std::string& recordingPath, const std::string& directory) {
  auto audio = readPrefix(recordingPath, snapshotLimit);
  if (!audio) return fail(audio.error());
  // The recorder may be caught halfway through a 16-bit sample: 3201 bytes become 3200, which is
  // 1600 samples.
  if (audio->size() % 2 != 0) audio->pop_back();
  auto created = createAudioFile(directory, "voice-preview-");
  if (!created) return fail(created.error());
  auto& [fd, path] = *created;
  result<void> written;
  // The close is checked as well, since a write error may surface only there. Until this function
  // succeeds no removeOnExit guards the new file, so a failure has to delete it here.
  if (int err = writeAllTo(fd.get(), *audio); err != 0) {
    written = fail(pathError("write", path, err));
  } else if (int closed = fd.close(); closed != 0) {
    written = fail(pathError("close", path, closed));
  }
  if (!written) {
    removeAudioFile(path);
    return fail(written.error());
  }
  return snapshot{std::move(path), std::move(*audio)};
}

// Builds the reply to a poll. Only the finished text has final set; recording and final both false
// mean there was no recording, or another call ended it during the poll.
std::string updateJSON(bool recording, bool final, const std::string& text, const voiceActivity& activity) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["recording"] = recording;
  doc["final"] = final;
  doc["text"] = text;
  doc["speech_detected"] = activity.speechDetected;
  doc["duration_ms"] = activity.durationMillis;
  doc["trailing_silence_ms"] = activity.trailingSilenceMillis;
  // Booleans, integers and a string: the encoding cannot fail.
  return goJSON(doc).value_or(std::string());
}

}  // namespace

// The running recording: the recorder, the file receiving its output, when it started and who
// started it, and the polls that look at it (guarded by voiceMu).
struct voiceInput::recording {
  std::unique_ptr<childProcess> command;
  fileDescriptor file;
  std::string path;
  std::chrono::steady_clock::time_point started;
  std::string starter;
  bool automatic = false;  // the latest poll asked for automatic ending
  int polls = 0;           // polls running on it now
  std::chrono::steady_clock::time_point lastPoll;  // when the latest poll ended (or the start)
};

// A registered transcription; its identity tells whether it is still the registered one.
struct voiceInput::transcription {};

namespace {

// SIGINT, then up to 2 seconds for the recorder to flush and exit, then SIGKILL. The exit is
// waited for on a task of its own so that the timer can run beside it. Closes the file.
void finishVoiceRecorder(voiceInput::recording& rec) {
  // This can block for the whole grace period, so callers run it only after releasing voiceMu.
  childProcess& command = *rec.command;
  command.signal(SIGINT);
  std::promise<void> exited;
  std::future<void> exit = exited.get_future();
  try {
    std::thread waiter([&command, &exited] {
      command.wait();
      exited.set_value();
    });
    // kill() lets the waiter's wait() return, so the join below ends. The join must come before
    // this function returns, because the waiter uses the promise on this stack frame.
    if (exit.wait_for(recorderGrace) != std::future_status::ready) command.kill();
    waiter.join();
  } catch (const std::system_error&) {
    // No thread for the wait: the recorder goes at once instead of after the grace period.
    command.kill();
    command.wait();
  }
  rec.file.close();
}

}  // namespace

// Splits the audio into 100 ms frames and calls a frame speech when its level reaches speechLevel.
// For 48800 samples the duration is 3050 ms and 30 full frames are examined; if frame 9 is the
// last with speech, the trailing silence is 3050 - 900 - 100 = 2050 ms.
voiceActivity analyzeVoiceActivity(std::string_view audio) {
  voiceActivity out;
  const size_t samples = audio.size() / 2;
  // Decodes the recorder's s16le samples independently of the host's byte order. Going through
  // unsigned char keeps a low byte of 0x80 or more from being sign-extended over the high byte.
  const auto sample = [&](size_t i) {
    const auto lo = static_cast<uint16_t>(static_cast<unsigned char>(audio[2 * i]));
    const auto hi = static_cast<uint16_t>(static_cast<unsigned char>(audio[2 * i + 1]));
    return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  };
  int speechFrames = 0;
  int64_t lastSpeech = -1;
  // A last partial frame is not examined for speech, though its samples still count towards the
  // duration and so towards the silence.
  const size_t frames = samples / frameSamples;
  for (size_t frame = 0; frame < frames; ++frame) {
    double sum = 0;
    for (size_t i = frame * frameSamples; i < (frame + 1) * frameSamples; ++i) {
      const double v = static_cast<double>(sample(i)) / 32768.0;
      sum += v * v;
    }
    if (std::sqrt(sum / static_cast<double>(frameSamples)) >= speechLevel) {
      ++speechFrames;
      lastSpeech = static_cast<int64_t>(frame);
    }
  }
  out.durationMillis = static_cast<int64_t>(samples) * 1000 / sampleRate;
  // A single loud frame, such as a click, does not count as speech. The two frames need not be
  // adjacent.
  out.speechDetected = speechFrames >= 2;
  if (out.speechDetected) {
    // lastSpeech * 100 is where the last speech frame starts and the further 100 its length, so
    // silence is counted from the end of that frame.
    out.trailingSilenceMillis = std::max<int64_t>(0, out.durationMillis - lastSpeech * 100 - 100);
  }
  return out;
}

// Picks the microphone from pactl's source list. An empty result means none was found, and both
// start() and status() then treat voice input as unavailable.
std::string pulseAudioInputSource(const std::string& pactl) {
  if (!regularFileAvailable(pactl)) return {};
  processSpec program{.path = pactl, .args = {"list", "short", "sources"}};
  program.stderrMode = outputMode::discard;
  auto run = runProcess(context::background().withTimeout(pactlDeadline), program);
  if (!run || !checkRun(*run)) return {};
  std::string_view rest = run->stdoutData;
  std::string fallback;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto parts = fields(line);
    if (parts.size() < 2) continue;
    const std::string lower = goToLower(parts[1]);
    // Monitors carry what is being played, not a microphone, and null sources carry silence.
    if (lower.ends_with(".monitor") || lower.find("source.null") != std::string::npos) continue;
    // A primary input wins wherever it stands in the list; otherwise the first usable source is
    // taken. Matching uses the lower-case copy, but the name is returned as pactl wrote it.
    if (lower.find("primary_input") != std::string::npos) return std::string(parts[1]);
    if (fallback.empty()) fallback = parts[1];
  }
  return fallback;
}

// Maps the languages to distinct speech codes in their given order: EN, EN_GB and NL become
// "en,nl". If no language has a code, the result is "en".
std::string voiceLanguageArgument(std::string_view languages, bool englishOnly) {
  if (englishOnly) return "en";
  std::vector<std::string_view> codes;
  for (const std::string& language : normalizeLanguages(languages)) {
    const std::string_view code = speechCode(language);
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(code);
  }
  if (codes.empty()) return "en";
  std::string out;
  for (const std::string_view code : codes) {
    if (!out.empty()) out += ',';
    out += code;
  }
  return out;
}

std::chrono::seconds voiceTranscriptionDeadline(int sizeTier, std::chrono::seconds base) {
  // The base deadline tells the two uses apart: 20 s is a preview, 90 s a final transcription.
  // Tier 74 thus gets 45 s or 150 s, while an unlisted tier keeps its base.
  const bool final = base > previewDeadline;
  switch (sizeTier) {
    case 74:
      return final ? 150s : 45s;
    case 244:
      return final ? 300s : 120s;
    default:
      return base;
  }
}

voiceInput::voiceInput(voiceSettings settings) : settings_(std::move(settings)) {}

// Ending the recording first makes limitTask() find its recording gone. The tasks use this object,
// so they are stopped before its members go.
voiceInput::~voiceInput() {
  cancel();
  tasks_.stop();
}

std::chrono::steady_clock::time_point voiceInput::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

result<std::string> voiceInput::status() {
  // Done before taking voiceMu, because asking pactl for the source can take up to two seconds.
  const resolvedVoiceModelFile model = settings_.model();
  const std::string source = pulseAudioInputSource(settings_.pactl);
  const bool available = regularFileAvailable(settings_.worker) && !model.path.empty() &&
                         fileExists(settings_.parec) && !source.empty();
  bool recording = false;
  bool transcribing = false;
  {
    std::lock_guard lock(voiceMu);
    recording = voiceRecording != nullptr;
    transcribing = voiceTranscription != nullptr;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["available"] = available;
  doc["model"] = std::string(model.model.displayName);
  doc["modelId"] = std::string(model.model.id);
  doc["offline"] = true;
  doc["recording"] = recording;
  doc["source"] = source;
  doc["transcribing"] = transcribing;
  return goJSON(doc);
}

// Returns false when recording cannot start now, such as with a part missing or one already
// active; an error means that the directory or the audio file could not be created.
result<bool> voiceInput::start(std::string starter) {
  const std::string source = pulseAudioInputSource(settings_.pactl);
  const resolvedVoiceModelFile model = settings_.model();
  if (!regularFileAvailable(settings_.worker) || !regularFileAvailable(settings_.parec) || model.path.empty() ||
      source.empty()) {
    return false;
  }

  std::unique_lock lock(voiceMu);
  // A transcription blocks a new start too, including the final one that runs after its recording
  // has been taken.
  if (voiceRecording || voiceTranscription) return false;
  if (auto made = makeDirectories(settings_.voiceDirectory, 0700); !made) return fail(made.error());
  auto created = createAudioFile(settings_.voiceDirectory, "voice-");
  if (!created) return fail(created.error());

  auto rec = std::make_shared<recording>();
  rec->file = std::move(created->first);
  rec->path = std::move(created->second);
  processSpec program{.path = settings_.parec,
                   .args = {"--device=" + source, "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                            "--client-name=QIRO Keyboard", "--stream-name=Voice typing",
                            "--property=media.role=phone"}};
  program.stderrMode = outputMode::discard;
  // The recorder writes into a file, not a pipe: nothing else would stop it if we died.
  program.tiedToProcess = true;
  // Spawning does not wait for the recorder to run, so holding voiceMu here is brief.
  auto command = childProcess::startWithOutput(program, rec->file.get());
  if (!command) {
    // No recording has been registered yet, so nobody else would remove the file.
    rec->file.close();
    removeAudioFile(rec->path);
    return false;
  }
  rec->command = std::move(*command);
  rec->started = now();
  rec->lastPoll = rec->started;
  rec->starter = std::move(starter);
  voiceRecording = rec;
  // The limit task waits for voiceMu, which is released just below.
  if (tasks_.start([this, rec](const context& group) { limitTask(group, rec); })) return true;
  // Without its limit nobody would end a recording left alone: none is made.
  voiceRecording.reset();
  // limitTask() never started, so this call still owns the recorder and ends it, without the lock
  // since that may take the grace period.
  lock.unlock();
  const removeOnExit recordingFile(rec->path);
  finishVoiceRecorder(*rec);
  return false;
}

// Called with voiceMu held. A non-null result makes the caller the owner, who must finish the
// recorder and remove the file; later callers get null. The notification wakes limitTask(), which
// sees the recording gone once the lock is released.
std::shared_ptr<voiceInput::recording> voiceInput::takeRecordingLocked() {
  recordingChanged.notify_all();
  return std::exchange(voiceRecording, nullptr);
}

void voiceInput::limitTask(const context& group, const std::shared_ptr<recording>& rec) {
  // The callback takes voiceMu so that its notification cannot fall between the loop's check of
  // group.done() and the wait, where it would be lost.
  const context::registration wake = group.onDone([this] {
    std::lock_guard lock(voiceMu);
    recordingChanged.notify_all();
  });
  std::unique_lock lock(voiceMu);
  while (!group.done() && voiceRecording == rec) {
    // A poll is looking at it (a preview can take a while): it is attended.
    if (rec->polls > 0) {
      // No timeout is needed: the end of the poll, the taking of the recording and the end of the
      // group all notify.
      recordingChanged.wait(lock);
      continue;
    }
    const std::chrono::milliseconds limit = rec->automatic ? settings_.limits.automatic : settings_.limits.manual;
    // Both conditions must have passed. With a limit of 60 s and 10 s unattended, a poll that
    // ended at 55 s moves the end to 65 s, and one that ended at 40 s leaves it at 60 s.
    const auto due = std::max(rec->started + limit, rec->lastPoll + settings_.limits.unattended);
    const auto current = now();
    if (current < due) {
      // Goes round again after waking, since a poll may have moved lastPoll or changed the mode in
      // the meantime. A poll that began during the wait is noticed when the wait ends.
      recordingChanged.wait_for(lock, due - current);
      continue;
    }
    // The result can be dropped because rec already holds the recording.
    takeRecordingLocked();
    lock.unlock();
    // Declared before the recorder is finished, so the file is deleted only after the recorder has
    // exited.
    const removeOnExit recordingFile(rec->path);
    finishVoiceRecorder(*rec);
    return;
  }
}

void voiceInput::removeStaleRecordings() {
  // Held for the whole sweep: start() creates its file under the same mutex, so no new recording
  // can appear among the names being removed.
  std::lock_guard lock(voiceMu);
  // Files of this run are in use from the first start on.
  if (voiceRecording || voiceTranscription) return;
  const fileDescriptor dir(::open(settings_.voiceDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;  // no voice directory: nothing was ever recorded
  auto names = directoryNames(dir.get(), settings_.voiceDirectory);
  if (!names) {
    logf("could not look for stale voice recordings: {}", names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    // Matches the "voice-preview-" snapshots as well as the recordings.
    if (!name.starts_with("voice-") || !name.ends_with(".pcm")) continue;
    struct stat st{};
    // Does not follow links, so only regular files in the directory itself are removed.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      logf("could not remove stale voice recording: {}",
           pathError("remove", joinPath(settings_.voiceDirectory, name), errno).message());
    }
  }
}

bool voiceInput::starterVanished(const std::string& name) {
  std::shared_ptr<recording> rec;
  {
    std::lock_guard lock(voiceMu);
    // An empty name never matches, even if the recording was started with an empty starter.
    if (name.empty() || !voiceRecording || voiceRecording->starter != name) return false;
    rec = takeRecordingLocked();
  }
  const auto finish = [rec] {
    const removeOnExit recordingFile(rec->path);
    finishVoiceRecorder(*rec);
  };
  // Finishing can take the grace period, so it goes to a task to keep the caller from waiting. If
  // no task can be started it is done here, as the recording has already been taken.
  if (!tasks_.start([finish](const context&) { finish(); })) finish();
  return true;
}

std::string voiceInput::starter() {
  std::lock_guard lock(voiceMu);
  return voiceRecording ? voiceRecording->starter : std::string();
}

// One poll: copies the audio so far, measures it, then either returns a preview or ends the
// recording and returns the final text. A silenceMillis of zero or less turns automatic ending
// off.
result<std::string> voiceInput::update(std::string_view languages, int32_t silenceMillis) {
  const bool automatic = silenceMillis > 0;
  // Keeps the requested pause between 0.8 and 3 seconds: 500 becomes 800 and 5000 becomes 3000.
  const int64_t silenceLimit = std::clamp<int64_t>(silenceMillis, 800, 3000);

  std::shared_ptr<recording> rec;
  {
    std::lock_guard lock(voiceMu);
    rec = voiceRecording;
    if (rec) {
      // While this count is above zero limitTask() does not end the recording, even if a preview
      // runs past the limit.
      ++rec->polls;
      rec->automatic = automatic;
    }
  }
  if (!rec) return updateJSON(false, false, "", {});
  // However the poll ends, the recording counts as attended until now.
  struct pollEnd {
    voiceInput& self;
    recording& rec;
    ~pollEnd() {
      std::lock_guard lock(self.voiceMu);
      --rec.polls;
      rec.lastPoll = self.now();
      self.recordingChanged.notify_all();
    }
  } const endOfPoll{*this, *rec};

  auto snap = voiceSnapshot(rec->path, settings_.voiceDirectory);
  if (!snap) return fail(snap.error());
  const removeOnExit snapshotFile(snap->path);
  const voiceActivity activity = analyzeVoiceActivity(snap->audio);
  // Frees up to 1.92 MB before the worker runs; from here on only the snapshot file is needed.
  snap->audio.clear();
  snap->audio.shrink_to_fit();

  const int64_t duration = activity.durationMillis;
  const bool speech = activity.speechDetected;
  // Automatic mode ends at 30 s, after 10 s without speech, or when the pause after speech reaches
  // the limit, though not within the first second. With a limit of 1000 ms, 4000 ms of audio with
  // 1200 ms of trailing silence ends. Manual mode ends here only when a full 60 s snapshot holds
  // no speech.
  const bool continues =
      automatic ? duration < 30000 && (speech || duration < 10000) &&
                      (!speech || duration < 1000 || activity.trailingSilenceMillis < silenceLimit)
                : speech || duration < 60000;

  if (continues) {
    // Without speech, or with less than 800 ms of audio, the worker is not started and the poll
    // reports only the measurements.
    if (!speech || duration < 800) return updateJSON(true, false, "", activity);
    auto preview = runVoiceTranscription(snap->path, languages, previewDeadline);
    if (!preview) return fail(preview.error());
    bool running = false;
    {
      std::lock_guard lock(voiceMu);
      // stop(), cancel() or the limit may have taken the recording while the preview ran; its text
      // is then dropped.
      running = voiceRecording == rec;
    }
    if (!running) return updateJSON(false, false, "", activity);
    return updateJSON(true, false, *preview, activity);
  }

  {
    std::lock_guard lock(voiceMu);
    // Whoever took the recording first also ends it and deletes the file, so this poll must not
    // touch either.
    if (voiceRecording != rec) return updateJSON(false, false, "", activity);
    takeRecordingLocked();
  }
  const removeOnExit recordingFile(rec->path);
  // Must come before the transcription, so that the worker reads the complete file, including what
  // the recorder wrote last and what lies beyond the 60 s snapshot.
  finishVoiceRecorder(*rec);
  auto text = runVoiceTranscription(rec->path, languages, finalDeadline);
  if (!text) return fail(text.error());
  return updateJSON(false, true, *text, activity);
}

// Ends the recording and returns its text, or an empty string when nothing was being recorded.
result<std::string> voiceInput::stop(std::string_view languages) {
  std::shared_ptr<recording> rec;
  {
    std::lock_guard lock(voiceMu);
    rec = takeRecordingLocked();
  }
  if (!rec) return std::string();
  const removeOnExit recordingFile(rec->path);
  finishVoiceRecorder(*rec);
  // Less than 300 ms counts as an accidental press: the result is empty text and the worker is not
  // started.
  if (now() - rec->started < minimumRecording) return std::string();
  return runVoiceTranscription(rec->path, languages, finalDeadline);
}

bool voiceInput::cancel() {
  std::shared_ptr<recording> rec;
  std::shared_ptr<transcription> running;
  std::optional<context> cancelRunning;
  {
    std::lock_guard lock(voiceMu);
    // Recording and transcription are taken under one lock, so no other call sees one gone and the
    // other still registered.
    rec = takeRecordingLocked();
    running = std::exchange(voiceTranscription, nullptr);
    cancelRunning = std::exchange(voiceTranscriptionCancel, std::nullopt);
  }
  // The worker runs under this context: ending it kills the worker's process group at once.
  if (cancelRunning) cancelRunning->cancel();
  // Comes after the worker's context is ended, because finishing the recorder can take up to two
  // seconds.
  if (rec) {
    const removeOnExit recordingFile(rec->path);
    finishVoiceRecorder(*rec);
  }
  return rec != nullptr || running != nullptr;
}

result<std::string> voiceInput::runVoiceTranscription(const std::string& audioPath, std::string_view languages,
                                                      std::chrono::seconds baseDeadline) {
  // Previews and final transcriptions queue here, so a final one may first wait for a running
  // preview. The deadline is created after this lock, so the waiting does not use it up.
  std::lock_guard work(voiceWorkMu);
  const resolvedVoiceModelFile model = settings_.model();
  if (model.path.empty()) return fail("offline voice model is not installed");
  const std::chrono::nanoseconds deadline = settings_.deadlineOverride
                                                ? *settings_.deadlineOverride
                                                : voiceTranscriptionDeadline(model.model.sizeTier, baseDeadline);
  const std::string language = voiceLanguageArgument(languages, model.model.englishOnly);

  const context ctx = context::background().withTimeout(deadline);
  auto registered = std::make_shared<transcription>();
  {
    // Registering the context under voiceMu is what lets cancel() reach the worker while this call
    // is blocked in runProcess().
    std::lock_guard lock(voiceMu);
    if (voiceTranscription) return fail("voice transcription is already running");
    voiceTranscription = registered;
    voiceTranscriptionCancel = ctx;
  }
  processSpec program{.path = settings_.worker, .args = {model.path, audioPath, language}};
  program.stderrMode = outputMode::discard;
  program.tiedToProcess = true;
  auto run = runProcess(ctx, program);
  {
    std::lock_guard lock(voiceMu);
    // cancel() may already have cleared the registration; only this call's own entry is removed.
    if (voiceTranscription == registered) {
      voiceTranscription.reset();
      voiceTranscriptionCancel.reset();
    }
  }

  const auto timedOut = [](const std::optional<error>& e) { return e && e->is(errorKind::deadlineExceeded); };
  if (!run) {
    if (timedOut(run.error())) return fail("voice transcription timed out");
    return fail("voice transcription failed");
  }
  // The run can return a result and still have been ended by its context, so this is checked
  // before the exit status to report a timeout as such.
  if (run->contextError) {
    if (timedOut(run->contextError)) return fail("voice transcription timed out");
    return fail("voice transcription failed");
  }
  if (!run->status.success()) return fail("voice transcription failed");

  std::string text(trimSpace(run->stdoutData));
  // Refuses overlong output as a whole rather than cutting it; exactly 4096 runes still pass.
  if (runeCount(text) > longestText) return fail("voice transcription was too long");
  return text;
}

}  // namespace qiro
