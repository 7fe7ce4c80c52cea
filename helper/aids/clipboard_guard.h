#pragma once

// Keeps one copied password out of the clipboard history: the Settings application names the
// text it is about to copy, and the next recording of exactly that text within 5 seconds is
// skipped. Use it outside the clipboard store's mutex (see clipboard_store.h for the order of
// calls in the bus methods).

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qiro {

inline constexpr size_t maxClipboardGuardBytes = 4096;
inline constexpr std::chrono::seconds clipboardGuardLifetime{5};

class clipboardGuard {
 public:
  using clock = std::chrono::steady_clock;
  using nowFunction = std::function<clock::time_point()>;

  explicit clipboardGuard(nowFunction now = [] { return clock::now(); });
  ~clipboardGuard();
  clipboardGuard(const clipboardGuard&) = delete;
  clipboardGuard& operator=(const clipboardGuard&) = delete;

  // Whether a text may be guarded: 1 to 4096 bytes.
  static bool acceptableText(std::string_view text) noexcept;

  // Guards text for the next 5 seconds, replacing any earlier guard.
  void suppress(std::string_view text);

  // Called with the text of every recording, exactly as received. true, clearing the guard,
  // when it equals the live guard text: that recording must be skipped. A different text
  // leaves the guard; an expired guard is cleared.
  bool consume(std::string_view text);

 private:
  const nowFunction now;
  // Guards text and until.
  std::mutex mu;
  std::string text;  // empty when no guard is set; wiped when replaced or cleared
  clock::time_point until;
};

}  // namespace qiro
