#pragma once

// Input for Android applications running in AppSupport. While the keyboard has switched to forced
// input, keys and whole swipe words are handed to the AppSupport program one short run each, and
// cursor movement goes over a long-lived stream to one running instance of it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/base/task_group.h"

namespace qiro {

// One AppSupport command for a key: "keyevent" and an Android key-code name, or "text" and one
// character.
struct androidInputCommand {
  std::string command;
  std::string argument;

  bool operator==(const androidInputCommand&) const = default;
};

// The AppSupport command for a Qt key code: the named keys map to their Android key-code names;
// any other key is sent as its text, but only when that is exactly one printable ASCII byte other
// than space. Nothing when the key cannot be injected.
std::optional<androidInputCommand> androidInputArgument(int32_t key, std::string_view text);

// A swipe word AppSupport may receive: 1 to 256 bytes of valid UTF-8, at most 64 characters,
// each a letter, an apostrophe (' or U+2019), a hyphen-minus or a zero-width non-joiner.
bool validAndroidSwipeWord(std::string_view word);

// The cursor-stream lines of one movement: "L n f" or "R n f" when dx is not zero, then "U n f"
// or "D n f" when dy is not zero, n the step count and f "1" or "0" for flag, each line ending in
// a line feed. Empty for no movement.
std::string androidCursorLines(int32_t dx, int32_t dy, bool flag);

// How long the cursor-stream worker may take to greet, and to take one movement off its pipe.
struct androidCursorLimits {
  std::chrono::milliseconds greeting = std::chrono::seconds(2);
  // A worker that has stopped reading fills its pipe; the write then gives up after this long
  // and the worker is replaced, so a stuck worker never holds mu for good.
  std::chrono::milliseconds write = std::chrono::seconds(2);
};

// The long-lived "cursorstream" instance of the AppSupport program. It is started by the first
// movement, must greet with the line "READY", and then only reads movement lines; its standard
// error is ours. A failed start or write replaces it, once per movement.
class androidCursorProcess {
 public:
  explicit androidCursorProcess(std::string program, androidCursorLimits limits = {});
  androidCursorProcess(const androidCursorProcess&) = delete;
  androidCursorProcess& operator=(const androidCursorProcess&) = delete;
  ~androidCursorProcess();

  // Writes lines (androidCursorLines) in one write, starting the worker when none runs. Two
  // attempts; the second failure's error is returned. No answer is read.
  result<void> send(std::string_view lines);
  // Kills the worker, if any, and forgets it; the next movement starts a new one.
  void close();

 private:
  result<void> startLocked();
  void resetLocked();

  const std::string program_;
  const androidCursorLimits limits_;

  // Guards command and serialises starts and writes; held for the whole start-and-write.
  std::mutex mu;
  // The running worker with its input pipe and buffered output, or null.
  std::unique_ptr<childProcess> command;
};

// Time limits and pauses of the injection; tests shorten them.
struct androidInjectionLimits {
  std::chrono::milliseconds show = std::chrono::seconds(5);  // all three show runs together
  std::chrono::milliseconds showPause = std::chrono::seconds(1);
  std::chrono::milliseconds hide = std::chrono::seconds(2);
  std::chrono::milliseconds key = std::chrono::seconds(2);
  std::chrono::milliseconds swipe = std::chrono::seconds(5);  // both runs of a word together
  std::chrono::milliseconds resetDelay = std::chrono::milliseconds(250);
  std::chrono::milliseconds reset = std::chrono::seconds(5);  // the input-method server restart
  // How long forced input lasts after the last show.
  std::chrono::milliseconds forcedInput = std::chrono::seconds(600);
  androidCursorLimits cursor = {};
};

struct androidInjectionSettings {
  std::string program = paths().sibling("qiro-keyboard-appsupport");
  std::string systemctl = paths().systemctl;
  // Writes "true" or "false" to the forcedAppSupportKeyEvents setting. Unset: nothing is written.
  std::function<result<void>(std::string_view value)> writeForcedKeyEvents = {};
  // The clock of the forced-input deadline.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  androidInjectionLimits limits = {};
};

// Forced input for AppSupport: the forced-input deadline, the task that shows AppSupport's input
// path, one key or word injection at a time, the cursor stream, and the restart of the
// input-method server when forced input ends. While forced input lasts a task waits for its
// deadline, so that the setting reads "false" again once it lapses. Callers check that the caller is the keyboard;
// everything else is checked here. Nothing returns an error: failures are logged and reported
// as false. Background tasks end with close() or the destructor.
class androidInjection {
 public:
  explicit androidInjection(androidInjectionSettings settings = {});
  androidInjection(const androidInjection&) = delete;
  androidInjection& operator=(const androidInjection&) = delete;
  ~androidInjection();

  // Starts or extends forced input for 600 s and, unless one runs, starts the task that runs the
  // AppSupport program three times, a second apart, within 5 s. The setting is written "true",
  // and "false" again when the 600 s pass without another show.
  void show();
  // Ends forced input, hides AppSupport's input path and, unless one runs, starts the task that
  // restarts the input-method server 250 ms later.
  void end();
  // One key while forced input lasts.
  bool injectKey(int32_t key, std::string_view text);
  // One valid swipe word while forced input lasts, after a space key when space is true.
  bool injectSwipe(std::string_view word, bool space);
  // A cursor movement of -48..48 steps across and -24..24 down; forced input is not needed.
  bool injectCursor(int32_t dx, int32_t dy, bool flag);

  // Stops the show and reset tasks (a run in progress is killed, a pause ends at once), joins
  // them, and closes the cursor stream. Later calls start no task.
  void close();

  bool showTaskRunning();
  bool resetTaskRunning();

 private:
  bool forcedInputActive();
  result<void> runProgram(const context& ctx, std::vector<std::string> args);
  void showTask(const context& ctx);
  void resetTask(const context& ctx);
  void lapseTask(const context& ctx);
  // Ends forced input when its deadline has passed, and writes the setting "false".
  void lapseIfDue();
  void writeForcedKeyEvents(std::string_view value);

  const androidInjectionSettings settings_;

  // Held from each change of the deadline through the setting's write that goes with it, so
  // the setting's last value is the one of the last change. Taken before forcedMu_.
  std::mutex forcedWriteMu_;
  std::mutex forcedMu_;
  std::optional<std::chrono::steady_clock::time_point> forcedDeadline_;
  bool showRunning_ = false;
  bool lapseRunning_ = false;
  // Signalled under forcedMu_ when the deadline changes or the task group stops.
  std::condition_variable forcedChanged_;

  std::mutex injectionMu_;

  std::mutex resetMu_;
  bool resetRunning_ = false;

  androidCursorProcess cursor_;
  taskGroup tasks_;
};

}  // namespace qiro
