#include "helper/base/clock.h"

#include <time.h>

namespace qiro {

bootClock::time_point bootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME exists since Linux 2.6.39; it cannot fail with a valid clock and pointer.
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace qiro
