/*
 * Plays a short .wav through paplay for a key press and leaves the waiting to a background task.
 * play() turns kind and volume into a file path, takes a slot from an atomic counter, gets a
 * device from outputSink(), starts the process and hands it to a task that returns the slot when
 * the process ends. outputSink() caches, under its own mutex, what the pactl helpers found. Those
 * helpers, the path builder and the mode parser keep no state, so they can be called without a
 * player.
 */
#include "helper/aids/key_sounds.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "helper/base/context.h"
#include "helper/base/process.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

constexpr std::string_view nullSink = "sink.null";
constexpr auto sinkLookupTime = std::chrono::seconds(2);

// An unknown kind gives nullopt, which keySoundPath() passes on and play() turns into false before
// a slot is taken.
std::optional<std::string_view> keySoundStem(std::string_view kind) {
  if (kind == "letter") return "keyboard_letter";
  if (kind == "option") return "keyboard_option";
  if (kind == "enter") return "pulldown_highlight";
  return std::nullopt;
}

// strings.Fields: the runs of text between white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < line.size();) {
    const decodedRune r = decodeRune(line.substr(i));  // an invalid byte is U+FFFD: not space
    if (isSpace(r.rune)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    // Steps by the decoded size, so white space of several bytes is skipped whole and no field
    // starts inside a character.
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// The text after the last newline counts as a line too: "a\n" gives "a" and "", and empty text
// gives one empty line. Callers must cope with empty lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool isNonEmptyRegularFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The standard output of a run of pactl that exited with status 0.
std::optional<std::string> pactlOutput(const context& ctx, const std::string& pactl, std::vector<std::string> args) {
  processSpec command{.path = pactl, .args = std::move(args)};
  command.stderrMode = outputMode::discard;
  auto run = runProcess(ctx, command);
  if (!run || !checkRun(*run)) return std::nullopt;
  return std::move(run->stdoutData);
}

}  // namespace

std::optional<std::string> keySoundPath(const std::string& soundsDir, std::string_view kind, int32_t volume) {
  const auto stem = keySoundStem(kind);
  if (!stem) return std::nullopt;
  const int32_t clamped = std::clamp<int32_t>(volume, 10, 100);
  // Integer division does the rounding: 44 gives 49 / 10 * 10 = 40 and 45 gives 50. Clamping first
  // keeps the result within 10..100 and the addition from overflowing.
  const int32_t rounded = (clamped + 5) / 10 * 10;
  std::string path = soundsDir;
  // An empty directory gets no slash, so the path stays relative instead of pointing at the file
  // system root.
  if (!path.empty() && path.back() != '/') path += '/';
  path += *stem;
  path += '-';
  path += std::to_string(rounded);
  path += ".wav";
  return path;
}

std::string choosePulseAudioOutputSink(std::string_view defaultSink, std::string_view sinkList) {
  const std::string_view preferred = trimSpace(defaultSink);
  if (!preferred.empty() && preferred != nullSink) return std::string(preferred);
  // Views into sinkList, copied only on return. A later match overwrites running and primary,
  // while first is set once.
  std::string_view running, primary, first;
  for (const std::string_view line : lines(sinkList)) {
    const auto parts = fields(line);
    if (parts.size() < 2) continue;
    const std::string_view name = parts[1];
    if (name == nullSink) continue;
    if (parts.size() >= 5 && parts.back() == "RUNNING") running = name;
    if (name.find("primary_output") != std::string_view::npos) primary = name;
    if (first.empty()) first = name;
  }
  if (!running.empty()) return std::string(running);
  if (!primary.empty()) return std::string(primary);
  return std::string(first);
}

std::string pulseAudioOutputSink(const std::string& pactl) {
  if (!isNonEmptyRegularFile(pactl)) return "";
  const context ctx = context::background().withTimeout(sinkLookupTime);
  std::string defaultSink;
  if (const auto info = pactlOutput(ctx, pactl, {"info"})) {
    constexpr std::string_view label = "Default Sink:";
    for (const std::string_view line : lines(*info)) {
      const std::string_view trimmed = trimSpace(line);
      if (trimmed.starts_with(label)) {
        defaultSink = trimSpace(trimmed.substr(label.size()));
        break;
      }
    }
  }
  // Returning here saves the second pactl run. When the first run failed, defaultSink is still
  // empty and the list is tried.
  if (!defaultSink.empty() && defaultSink != nullSink) return defaultSink;
  const auto sinks = pactlOutput(ctx, pactl, {"list", "short", "sinks"});
  if (!sinks) return "";
  return choosePulseAudioOutputSink(defaultSink, *sinks);
}

std::optional<int32_t> parsedKeySoundMode(std::string_view text) {
  std::string_view digits = trimSpace(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at every digit keeps the product from overflowing however long the text is. Leading
    // zeros pass, so "002" gives 2, and "-0" gives 0.
    value = std::min<int64_t>(value * 10 + (c - '0'), 1000);  // anything past 2 is refused anyway
  }
  if (negative) value = -value;
  if (value < 0 || value > 2) return std::nullopt;
  return static_cast<int32_t>(value);
}

keySoundPlayer::keySoundPlayer(keySoundSettings settings) : settings(std::move(settings)) {}

keySoundPlayer::~keySoundPlayer() { close(); }

// A failed exchange reloads left, so the loop tries again with the current count until it wins or
// sees 0. After a win left still holds the old, positive count, which is what the return tests.
bool keySoundPlayer::takeSoundSlot() noexcept {
  int left = freeSoundSlots.load();
  while (left > 0 && !freeSoundSlots.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

bool keySoundPlayer::play(std::string_view kind, int32_t volume) {
  const auto path = keySoundPath(settings.soundsDir, kind, volume);
  if (!path || closed.load()) return false;
  // From here each way out must give the slot back exactly once: the two failure branches below do
  // it themselves, otherwise the watching task does.
  if (!takeSoundSlot()) return false;

  processSpec command{.path = settings.paplay};
  // The slot is already held during the look-up, so presses beyond the limit are refused at once
  // instead of queueing on soundSinkMu.
  const std::string sink = outputSink();
  // Without --device paplay picks the device itself.
  if (!sink.empty()) command.args.push_back("--device=" + sink);
  command.args.push_back(*path);
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  auto started = childProcess::start(command);
  if (!started) {
    giveSoundSlotBack();
    return false;
  }
  // Shared because the task, its stop callback and the failure branch below all use the process.
  std::shared_ptr<childProcess> player = std::move(*started);
  player->closeStdin();

  auto watched = players.start([this, player](const context& ctx) {
    // Shutdown ends the sound rather than waiting for it.
    auto onStop = ctx.onDone([player] { player->kill(); });
    player->wait();
    onStop.reset();
    giveSoundSlotBack();
  });
  if (!watched) {
    // Closed meanwhile (or no thread to watch it): the sound does not play.
    player->kill();
    // No task will wait for this process, so it is waited for here after the kill.
    player->wait();
    giveSoundSlotBack();
    return false;
  }
  return true;
}

std::string keySoundPlayer::outputSink() {
  std::lock_guard lock(soundSinkMu);
  const auto now = [this] { return settings.now ? settings.now() : std::chrono::steady_clock::now(); };
  if (soundSinkChecked && now() - *soundSinkChecked < sinkCacheTime) return soundSink;
  soundSink = pulseAudioOutputSink(settings.pactl);
  // The time is read again after the look-up, so a slow pactl run does not shorten the life of the
  // answer.
  soundSinkChecked = now();
  return soundSink;
}

void keySoundPlayer::close() {
  // The flag goes first so that new play() calls turn back early; one already past that check is
  // caught by players.start() failing. The destructor runs this again after an explicit close().
  closed.store(true);
  players.stop();
}

}  // namespace qiro
