#include "helper/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace qiro {
namespace {

using namespace std::chrono;

// The moment of a UTC date and time.
system_clock::time_point utcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(timegm(&tm));
}

TEST(Log, LineFormatIsUtcWithPrefixAndNewline) {
  // 2026-03-04 05:06:07 UTC
  const system_clock::time_point when = utcTime(2026, 3, 4, 5, 6, 7);
  EXPECT_EQ(formatLogLine(when, "content manager unavailable: boom"),
            "qiro-keyboard-helper: 2026/03/04 05:06:07 content manager unavailable: boom\n");
  // A message that already ends its line gets no second newline.
  EXPECT_EQ(formatLogLine(when, "x\n"), "qiro-keyboard-helper: 2026/03/04 05:06:07 x\n");
  // Sub-second precision never shows.
  EXPECT_EQ(formatLogLine(when + milliseconds{999}, "m"), "qiro-keyboard-helper: 2026/03/04 05:06:07 m\n");
}

TEST(Log, WritesWholeLinesToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setLogDescriptor(fds[1]);
  logf("could not {}: {}", "remove", 42);
  // The descriptor is process-wide, so it goes back to standard error before the pipe end closes;
  // later log lines would otherwise hit a closed or reused number.
  setLogDescriptor(STDERR_FILENO);
  // With no writer left, read returns 0 instead of blocking if nothing was logged.
  close(fds[1]);
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buffer, static_cast<size_t>(n));
  EXPECT_EQ(line.rfind("qiro-keyboard-helper: ", 0), 0u);
  // "qiro-keyboard-helper: " + "YYYY/MM/DD HH:MM:SS" + " " + message + "\n", in one piece.
  ASSERT_EQ(line.size(), 22u + 19u + 1u + 21u);
  // The clock is not fixed here, so only positions are checked: 41 is 22 + 19, just past the
  // stamp, and 26 is the slash after the four-digit year.
  EXPECT_EQ(line.substr(41), " could not remove: 42\n");
  EXPECT_EQ(line[26], '/');
  EXPECT_EQ(line[29], '/');
  EXPECT_EQ(line[32], ' ');
  EXPECT_EQ(line[35], ':');
}

}  // namespace
}  // namespace qiro
