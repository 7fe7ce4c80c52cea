/*
 * Formats a message as one UTC-stamped line and writes it to a descriptor kept in a process-wide
 * atomic.
 */
#include "helper/base/log.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace qiro {

namespace {
std::atomic<int> logDescriptor{STDERR_FILENO};
}

std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &utc);
  std::string line;
  // 22 is the length of the prefix; the two single bytes are the space and the newline.
  line.reserve(22 + n + 1 + message.size() + 1);
  line.append("qiro-keyboard-helper: ");
  line.append(stamp, n);
  line.push_back(' ');
  line.append(message);
  // The prefix keeps line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void logLine(std::string_view message) {
  const std::string line = formatLogLine(std::chrono::system_clock::now(), message);
  // Relaxed order is enough because the number itself is all that is shared.
  const int fd = logDescriptor.load(std::memory_order_relaxed);
  // One write per line keeps concurrent lines whole; retry only an interrupted call.
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
}

void setLogDescriptor(int fd) { logDescriptor.store(fd, std::memory_order_relaxed); }

}  // namespace qiro
