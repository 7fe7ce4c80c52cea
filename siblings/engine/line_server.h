#pragma once

#include <functional>
#include <string_view>

namespace qiro::engine {

// Serves one reply line per request line between standard input and standard output until end
// of input. CR LF is accepted; a request longer than 64 KiB is answered with
// "ERROR\trequest too long" and skipped; a last request without its line feed is still
// answered. Returns the process exit status: 0 at end of input, 1 when writing fails.
int serveRequestLines(const std::function<std::string_view(std::string_view request)>& answer);

}  // namespace qiro::engine
