#include "helper/android/android_input.h"

#include <array>
#include <utility>

#include "helper/base/context.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

struct keyName {
  int32_t key;
  std::string_view name;
};

// Qt key codes and the Android key codes AppSupport injects for them.
constexpr std::array<keyName, 16> keyNames{{
    {0x20, "KEYCODE_SPACE"},
    {0x01000000, "KEYCODE_ESCAPE"},
    {0x01000001, "KEYCODE_TAB"},
    {0x01000002, "KEYCODE_TAB"},  // Backtab
    {0x01000003, "KEYCODE_DEL"},  // Backspace
    {0x01000004, "KEYCODE_ENTER"},
    {0x01000005, "KEYCODE_ENTER"},  // keypad Enter
    {0x01000007, "KEYCODE_FORWARD_DEL"},
    {0x01000010, "KEYCODE_MOVE_HOME"},
    {0x01000011, "KEYCODE_MOVE_END"},
    {0x01000012, "KEYCODE_DPAD_LEFT"},
    {0x01000013, "KEYCODE_DPAD_UP"},
    {0x01000014, "KEYCODE_DPAD_RIGHT"},
    {0x01000015, "KEYCODE_DPAD_DOWN"},
    {0x01000016, "KEYCODE_PAGE_UP"},
    {0x01000017, "KEYCODE_PAGE_DOWN"},
}};

// A UTF-8 character takes at most four bytes, so 64 of them fit in 256 bytes; the byte limit is
// tested first and bounds the decoding work.
constexpr size_t maxSwipeWordBytes = 256;
constexpr size_t maxSwipeWordRunes = 64;

// The greeting is one short word; a worker that writes more than this without a line end is not
// speaking the protocol.
constexpr size_t maxGreetingBytes = 4096;

constexpr int32_t maxCursorDx = 48;
constexpr int32_t maxCursorDy = 24;

// Writes direction, distance and flag as one line: 'L' with steps -5 and flag false gives "L 5 0".
// The 64-bit steps let even the smallest int32_t be negated without overflow.
void appendCursorLine(std::string& out, char direction, int64_t steps, bool flag) {
  out += direction;
  out += ' ';
  out += std::to_string(steps < 0 ? -steps : steps);
  out += flag ? " 1\n" : " 0\n";
}

}  // namespace

// The key table comes before the text, so a space press is sent as KEYCODE_SPACE. Otherwise the
// text must be one byte from '!' to '~'; "é" takes two bytes in UTF-8 and gives nullopt.
std::optional<androidInputCommand> androidInputArgument(int32_t key, std::string_view text) {
  for (const keyName& k : keyNames) {
    if (k.key == key) return androidInputCommand{"keyevent", std::string(k.name)};
  }
  if (text.size() == 1 && text[0] >= 0x21 && text[0] <= 0x7E) return androidInputCommand{"text", std::string(text)};
  return std::nullopt;
}

bool validAndroidSwipeWord(std::string_view word) {
  if (word.empty() || word.size() > maxSwipeWordBytes || !validUTF8(word)) return false;
  if (runeCount(word) > maxSwipeWordRunes) return false;
  while (!word.empty()) {
    const decodedRune r = decodeRune(word);
    word.remove_prefix(r.size);
    if (isLetter(r.rune)) continue;
    // U+200C, the zero-width non-joiner, occurs inside words in scripts such as Persian, and
    // U+2019 is the typographic apostrophe. A space is refused, so the text is always a single
    // word.
    if (r.rune == U'\'' || r.rune == U'-' || r.rune == U'\u200C' || r.rune == U'\u2019') continue;
    return false;
  }
  return true;
}

// Horizontal movement comes first: -3, 2 and true give the lines "L 3 1" and "D 2 1". An axis at
// zero adds no line.
std::string androidCursorLines(int32_t dx, int32_t dy, bool flag) {
  std::string lines;
  if (dx != 0) appendCursorLine(lines, dx < 0 ? 'L' : 'R', dx, flag);
  if (dy != 0) appendCursorLine(lines, dy < 0 ? 'U' : 'D', dy, flag);
  return lines;
}

// The cursor stream.

androidCursorProcess::androidCursorProcess(std::string program, androidCursorLimits limits)
    : program_(std::move(program)), limits_(limits) {}

androidCursorProcess::~androidCursorProcess() { close(); }

void androidCursorProcess::close() {
  std::lock_guard lock(mu);
  resetLocked();
}

// The caller holds mu. Without a worker this does nothing, so close() may be called more than
// once.
void androidCursorProcess::resetLocked() {
  if (!command) return;
  command->closeStdin();
  command->kill();
  // The destructor reaps the killed worker.
  command.reset();
}

// The caller holds mu. command is set only after the worker has answered READY, so a non-null
// command means the handshake is done.
result<void> androidCursorProcess::startLocked() {
  if (command) return {};
  processSpec stream{.path = program_, .args = {"cursorstream"}};
  stream.stderrMode = outputMode::inherit;
  auto started = childProcess::start(stream);
  if (!started) return fail(started.error());
  std::unique_ptr<childProcess> child = std::move(*started);

  const context ctx = context::background().withTimeout(limits_.greeting);
  auto greeting = child->readLine(ctx, maxGreetingBytes);
  std::optional<error> refused;
  if (!greeting) {
    refused = greeting.error().is(errorKind::deadlineExceeded) ? error("Android cursor bridge startup timed out")
                                                                : greeting.error();
  } else if (trimSpace(*greeting) != "READY") {
    refused = error("invalid Android cursor bridge greeting");
  }
  if (refused) {
    // The child is not in command yet, so resetLocked() could not end it; it is stopped and reaped
    // here.
    child->closeStdin();
    child->kill();
    child->wait();
    return fail(*refused);
  }
  command = std::move(child);
  return {};
}

// Holds the lock through start, write and retry, so lines from two callers do not mix and only one
// worker exists at a time.
result<void> androidCursorProcess::send(std::string_view lines) {
  std::lock_guard lock(mu);
  error last;
  // A worker that has died since the last call shows up as a failed write; the second attempt then
  // starts a new one and sends it the whole text. If that fails too, its error is the one
  // returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sent = startLocked();
    if (sent) sent = command->writeAll(lines, context::background().withTimeout(limits_.write));
    if (sent) return {};
    last = sent.error();
    resetLocked();
  }
  return fail(last);
}

// Forced input.

androidInjection::androidInjection(androidInjectionSettings settings)
    : settings_(std::move(settings)), cursor_(settings_.program, settings_.limits.cursor) {}

androidInjection::~androidInjection() { close(); }

void androidInjection::close() {
  tasks_.stop();
  cursor_.close();
}

bool androidInjection::showTaskRunning() {
  std::lock_guard lock(forcedMu_);
  return showRunning_;
}

bool androidInjection::resetTaskRunning() {
  std::lock_guard lock(resetMu_);
  return resetRunning_;
}

// The period ends by itself once the clock reaches the deadline, even if end() is never called.
bool androidInjection::forcedInputActive() {
  std::lock_guard lock(forcedMu_);
  return forcedDeadline_ && settings_.now() < *forcedDeadline_;
}

result<void> androidInjection::runProgram(const context& ctx, std::vector<std::string> args) {
  processSpec invocation{.path = settings_.program, .args = std::move(args)};
  invocation.stdoutMode = outputMode::discard;
  invocation.stderrMode = outputMode::discard;
  auto run = runProcess(ctx, invocation);
  if (!run) return fail(run.error());
  return checkRun(*run);
}

void androidInjection::writeForcedKeyEvents(std::string_view value) {
  if (!settings_.writeForcedKeyEvents) return;
  if (auto written = settings_.writeForcedKeyEvents(value); !written) {
    if (value == "true") {
      logf("could not enable forced AppSupport key events: {}", written.error().message());
    } else {
      logf("could not disable forced AppSupport key events: {}", written.error().message());
    }
  }
}

void androidInjection::show() {
  std::lock_guard write(forcedWriteMu_);
  writeForcedKeyEvents("true");
  std::lock_guard lock(forcedMu_);
  forcedDeadline_ = settings_.now() + settings_.limits.forcedInput;
  forcedChanged_.notify_all();
  if (!lapseRunning_) {
    lapseRunning_ = true;
    if (!tasks_.start([this](const context& ctx) { lapseTask(ctx); })) lapseRunning_ = false;
  }
  if (showRunning_) return;
  showRunning_ = true;
  // Only a stopped group refuses (after close()): there is nothing to show then.
  if (!tasks_.start([this](const context& ctx) { showTask(ctx); })) showRunning_ = false;
}

void androidInjection::lapseTask(const context& group) {
  // The group's end (close()) wakes the wait below.
  const context::registration wake = group.onDone([this] {
    std::lock_guard lock(forcedMu_);
    forcedChanged_.notify_all();
  });
  std::unique_lock lock(forcedMu_);
  while (!group.done() && forcedDeadline_) {
    const auto now = settings_.now();
    if (now < *forcedDeadline_) {
      // A later show moves the deadline and wakes the wait; end() clears it.
      forcedChanged_.wait_for(lock, *forcedDeadline_ - now);
      continue;
    }
    lock.unlock();
    lapseIfDue();
    lock.lock();
  }
  // Checked and cleared under one hold of forcedMu_: a show that finds the task still marked
  // running has set a deadline this loop sees.
  lapseRunning_ = false;
}

void androidInjection::lapseIfDue() {
  std::lock_guard write(forcedWriteMu_);
  {
    std::lock_guard lock(forcedMu_);
    // A show since the deadline was seen has extended it; end() has written "false" itself.
    if (!forcedDeadline_ || settings_.now() < *forcedDeadline_) return;
    forcedDeadline_.reset();
  }
  writeForcedKeyEvents("false");
}

void androidInjection::showTask(const context& group) {
  // One time limit covers all three runs and the pauses between them.
  const context ctx = group.withTimeout(settings_.limits.show);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Every run is made: AppSupport may not have taken the first one in yet.
    if (auto shown = runProgram(ctx, {}); !shown) {
      logf("could not show Android AppSupport keyboard (attempt {}): {}", attempt, shown.error().message());
    }
    // A true result means the context ended during the pause, so further attempts would be
    // pointless. No pause follows the third run.
    if (attempt < 3 && ctx.waitFor(settings_.limits.showPause)) break;
  }
  std::lock_guard lock(forcedMu_);
  showRunning_ = false;
}

void androidInjection::end() {
  {
    std::lock_guard write(forcedWriteMu_);
    {
      std::lock_guard lock(forcedMu_);
      forcedDeadline_.reset();
      forcedChanged_.notify_all();
    }
    writeForcedKeyEvents("false");
  }
  if (auto hidden = runProgram(context::background().withTimeout(settings_.limits.hide), {"hide"}); !hidden) {
    logf("could not close forced Android AppSupport keyboard: {}", hidden.error().message());
  }
  std::lock_guard lock(resetMu_);
  if (resetRunning_) return;
  resetRunning_ = true;
  if (!tasks_.start([this](const context& ctx) { resetTask(ctx); })) resetRunning_ = false;
}

void androidInjection::resetTask(const context& group) {
  // Cancelled during the pause only at shutdown, when there is nothing left to restart for.
  if (!group.waitFor(settings_.limits.resetDelay)) {
    processSpec restart{.path = settings_.systemctl, .args = {"--user", "restart", "maliit-server.service"}};
    restart.stdoutMode = outputMode::discard;
    restart.stderrMode = outputMode::discard;
    auto run = runProcess(group.withTimeout(settings_.limits.reset), restart);
    result<void> restarted = run ? checkRun(*run) : fail(run.error());
    if (!restarted) logf("could not reset Maliit after forced AppSupport input: {}", restarted.error().message());
  }
  std::lock_guard lock(resetMu_);
  resetRunning_ = false;
}

// Refuses without a log line when the period is over or the key has no Android form; a line is
// logged only when the run itself fails.
bool androidInjection::injectKey(int32_t key, std::string_view text) {
  if (!forcedInputActive()) return false;
  auto input = androidInputArgument(key, text);
  if (!input) return false;
  std::lock_guard lock(injectionMu_);
  auto injected = runProgram(context::background().withTimeout(settings_.limits.key),
                             {std::move(input->command), std::move(input->argument)});
  if (!injected) {
    logf("could not inject Android AppSupport key: {}", injected.error().message());
    return false;
  }
  return true;
}

bool androidInjection::injectSwipe(std::string_view word, bool space) {
  if (!validAndroidSwipeWord(word) || !forcedInputActive()) return false;
  // Shared with injectKey(), so no key can land between the space and the word.
  std::lock_guard lock(injectionMu_);
  // The space and the word share this one time limit.
  const context ctx = context::background().withTimeout(settings_.limits.swipe);
  result<void> injected;
  if (space) injected = runProgram(ctx, {"keyevent", "KEYCODE_SPACE"});
  // A default result counts as success, so the word goes out directly when no space is wanted. If
  // the space fails, the word is not sent.
  if (injected) injected = runProgram(ctx, {"text", std::string(word)});
  if (!injected) {
    logf("could not inject Android AppSupport swipe word: {}", injected.error().message());
    return false;
  }
  return true;
}

bool androidInjection::injectCursor(int32_t dx, int32_t dy, bool flag) {
  // The limits are inclusive: a dx of 48 passes, while 49 refuses the whole movement instead of
  // being cut down.
  if (dx < -maxCursorDx || dx > maxCursorDx || dy < -maxCursorDy || dy > maxCursorDy) return false;
  // No movement is a success and does not start the worker.
  if (dx == 0 && dy == 0) return true;
  if (auto sent = cursor_.send(androidCursorLines(dx, dy, flag)); !sent) {
    logf("could not stream Android AppSupport cursor movement: {}", sent.error().message());
    return false;
  }
  return true;
}

}  // namespace qiro
