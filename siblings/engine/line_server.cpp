/*
 * Runs a line-based request loop over standard input and output, and parses the limit field of a
 * request. Input is gathered in a buffer that may hold several requests or part of one; complete
 * lines go to the callback in order, and each reply is written in full before the next line is
 * handled. The unfinished tail stays in the buffer for the next read.
 */
#include "siblings/engine/line_server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

namespace qiro::engine {

namespace {

constexpr size_t maxLineBytes = 64 * 1024;

// A write to a pipe may take only part of the data, so the rest is offered again until nothing is
// left.
bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool parseRequestLimit(std::string_view text, size_t& limit) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return false;
  // On overflow from_chars still moves past the digits but leaves value unchanged, so the sign
  // picks the bound: twenty nines give 50, and the same with a minus gives 1.
  if (ec == std::errc::result_out_of_range) {
    value = text.front() == '-' ? 1 : maxRequestLimit;
  } else if (ec != std::errc()) {
    return false;
  }
  limit = static_cast<size_t>(std::clamp<int64_t>(value, 1, maxRequestLimit));
  return true;
}

int serveRequestLines(const std::function<std::string_view(std::string_view request)>& answer) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string buffer;
  std::string reply;
  char chunk[65536];
  bool skipping = false;  // inside an overlong line
  bool eof = false;
  while (!eof) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      // The rest of an overlong line has already been answered with an error, so it gets no second
      // reply.
      if (buffer.empty() || skipping) break;
      buffer += '\n';  // a last request without its line feed is still answered
    } else {
      buffer.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (;;) {
      const size_t end = buffer.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(buffer.data() + start, end - start);
      start = end + 1;
      // This line feed ends the overlong line; normal handling resumes with the next line.
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // One read can complete a line above the limit, before the buffer check below sees it.
      if (line.size() > maxLineBytes) {
        if (!writeAll("ERROR\trequest too long\n")) return 1;
        continue;
      }
      reply.assign(answer(line));
      reply += '\n';
      if (!writeAll(reply)) return 1;
    }
    buffer.erase(0, start);
    // Dropping the unfinished line keeps the buffer bounded. The error is sent only the first
    // time, however many chunks the line fills.
    if (buffer.size() > maxLineBytes) {
      buffer.clear();
      if (!skipping && !writeAll("ERROR\trequest too long\n")) return 1;
      skipping = true;
    }
  }
  return 0;
}

}  // namespace qiro::engine
