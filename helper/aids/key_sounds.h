#pragma once

// Key-press clicks: the sound file of each kind of key and volume, the PulseAudio output device
// they play on, and a player that starts PulseAudio's playback client without ever waiting for
// the sound to end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/base/task_group.h"

namespace qiro {

// The sound of a key kind ("letter", "option", "enter") at a volume:
// <soundsDir>/<stem>-<volume>.wav with the volume clamped to 10..100 and rounded to the nearest
// multiple of 10, halves upwards. Nothing for any other kind.
std::optional<std::string> keySoundPath(const std::string& soundsDir, std::string_view kind, int32_t volume);

// The output device among PulseAudio's: a default other than "sink.null" wins; otherwise, from
// the lines of `pactl list short sinks` (the name is the second field, the state the last one on
// lines of five fields or more; "sink.null" never counts), the last running sink, else the last
// whose name contains "primary_output", else the first, else "".
std::string choosePulseAudioOutputSink(std::string_view defaultSink, std::string_view sinkList);

// Asks pactl (an absolute path) for the output device: "info" for the default sink, and when that
// gives none or "sink.null", "list short sinks". Both runs share one 2-second deadline. "" when
// pactl is not a non-empty regular file or nothing fits.
std::string pulseAudioOutputSink(const std::string& pactl);

// A stored key-sound mode: the trimmed text as a decimal integer from 0 to 2.
std::optional<int32_t> parsedKeySoundMode(std::string_view text);

struct keySoundSettings {
  std::string soundsDir = {};  // where the .wav files are
  std::string pactl = {};      // absolute paths of PulseAudio's programs
  std::string paplay = {};
  // The clock of the output device cache; steady_clock::now when unset.
  std::function<std::chrono::steady_clock::time_point()> now = {};
};

// Plays key sounds, at most four at a time. Each started player is watched by a background task
// that gives its slot back when it exits; close() kills the players still running and joins
// those tasks.
class keySoundPlayer {
 public:
  static constexpr int maxPlaying = 4;
  static constexpr std::chrono::seconds sinkCacheTime{10};

  explicit keySoundPlayer(keySoundSettings settings);
  ~keySoundPlayer();
  keySoundPlayer(const keySoundPlayer&) = delete;
  keySoundPlayer& operator=(const keySoundPlayer&) = delete;

  // Starts playing the sound and returns at once: true when the player started; false for an
  // unknown kind, when four sounds are playing, when the player cannot start, or after close().
  bool play(std::string_view kind, int32_t volume);

  // The output device, looked up at most once every 10 seconds (an empty answer is kept too);
  // callers arriving during a look-up wait for it.
  std::string outputSink();

  // Kills the players still running and joins their tasks; later play() calls return false.
  void close();

 private:
  const keySoundSettings settings;
  // Takes a free player slot without waiting: false when all four are in use.
  bool takeSoundSlot() noexcept;
  void giveSoundSlotBack() noexcept { freeSoundSlots.fetch_add(1); }

  // Free player slots: taken when a sound starts, given back when it ends.
  std::atomic<int> freeSoundSlots{maxPlaying};
  // Guards the output device cache, and is held across a whole look-up.
  std::mutex soundSinkMu;
  std::string soundSink;
  std::optional<std::chrono::steady_clock::time_point> soundSinkChecked;  // unset: never looked up
  // One task per started player, waiting for it to exit.
  taskGroup players;
  std::atomic<bool> closed{false};
};

}  // namespace qiro
