#pragma once

// Settings access through the dconf command-line tool. Every call runs its own process, keeps
// no state and may run from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/base/system_paths.h"

namespace qiro {

// The outcome of a dconf read. The text is kept even when the run failed (it is whatever the
// tool printed, trimmed), because a caller that treats a failed read as an unset setting uses
// the text as it came; callers that care test err first.
struct dconfReading {
  std::string text;
  std::optional<error> err;

  bool ok() const noexcept { return !err.has_value(); }
};

// The text of a dconf read: the tool's output without leading and trailing blanks, tabs and
// line ends.
std::string_view trimDconfOutput(std::string_view output);

// Runs `dconf read KEY` and gives its standard output without leading and trailing blanks,
// tabs and line ends. A key never written reads as "" with no error. The error is the start
// failure ("fork/exec /usr/bin/dconf: no such file or directory") or the exit status
// ("exit status 1", kind exitStatus). No time limit; standard error is discarded.
dconfReading dconfRead(std::string_view key, const std::string& program = paths().dconf);

// Runs `dconf write KEY VALUE`; value must already be in dconf's text format (see
// quoteDconfString). Errors as for dconfRead. A value longer than maxDconfArgument bytes, which
// the kernel would refuse as one argument, is written with `dconf load DIR/` from standard input
// instead (a value holding a line end cannot go that way and fails).
inline constexpr size_t maxDconfArgument = 131071;  // the kernel allows 131072 bytes with the final NUL
result<void> dconfWrite(std::string_view key, std::string_view value, const std::string& program = paths().dconf);

// A dconf string literal of text: backslashes doubled, then single quotes escaped with a
// backslash, all inside single quotes ("it's" gives "'it\'s'").
std::string quoteDconfString(std::string_view text);

}  // namespace qiro
