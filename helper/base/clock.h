#pragma once

// The clock of timers that protect secrets (the vault's idle lock and session expiry):
// CLOCK_BOOTTIME keeps counting while the device is suspended and never jumps with the wall
// clock. steady_clock (CLOCK_MONOTONIC) stops during suspend, so a two-minute limit measured on
// it could outlive hours of real time.

#include <chrono>

namespace qiro {

struct bootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<bootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace qiro
