#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace qiro {

// The process log on standard error: "qiro-keyboard-helper: YYYY/MM/DD HH:MM:SS message",
// UTC, one write(2) per line.
void logLine(std::string_view message);

#if FMT_VERSION >= 80000
template <class... Args>
using logFormat = fmt::format_string<Args...>;
#else
// fmt 7 (Debian 11) has no checked format string type: the format is checked when it is used.
template <class...>
using logFormat = fmt::string_view;
#endif

template <class... Args>
void logf(logFormat<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The line logLine writes for a message at a given time (newline included).
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Redirects log output to a file descriptor (standard error by default); for tests.
void setLogDescriptor(int fd);

}  // namespace qiro
