#pragma once

// The regular expressions written into the code: compiled once, in Latin-1 so that every byte
// of the input is one character (invalid UTF-8 then matches a negated class such as [^'] the way
// it does in Go, where each bad byte reads as U+FFFD; the patterns themselves are ASCII).

#include <re2/re2.h>

namespace qiro {

RE2::Options builtInPatternOptions();

// The pattern itself once it compiled; a pattern that does not compile is a programming error:
// it is logged and the process aborts.
const RE2& checkedBuiltInPattern(const RE2& pattern);

}  // namespace qiro
