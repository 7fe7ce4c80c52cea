#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace qiro::engine {

// Serves one reply line per request line between standard input and standard output until end
// of input. CR LF is accepted; a request longer than 64 KiB is answered with
// "ERROR\trequest too long" and skipped; a last request without its line feed is still
// answered. Returns the process exit status: 0 at end of input, 1 when writing fails.
int serveRequestLines(const std::function<std::string_view(std::string_view request)>& answer);

// The largest word count a request may ask for; larger limits are lowered to it.
inline constexpr int64_t maxRequestLimit = 50;

// Splits a request line at tabs into at most N fields; returns the number of fields, or N + 1
// when there are more.
template <size_t N>
size_t splitRequestFields(std::string_view line, std::array<std::string_view, N>& fields) {
  size_t count = 0;
  for (;;) {
    const size_t tab = line.find('\t');
    if (count == N) return count + 1;
    fields[count++] = line.substr(0, tab);
    if (tab == std::string_view::npos) return count;
    line.remove_prefix(tab + 1);
  }
}

// A decimal limit clamped to 1..maxRequestLimit (out-of-range numbers clamp too); false when the
// text is not a number.
bool parseRequestLimit(std::string_view text, size_t& limit);

}  // namespace qiro::engine
