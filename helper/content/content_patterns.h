#pragma once

// The regular expressions of the content code, compiled once and shared read-only.

#include <re2/re2.h>

namespace qiro {

// "^[a-z0-9][a-z0-9-]{0,63}$": a content pack identifier.
const RE2& contentIDPattern();

// "'([^']*)'": a single-quoted text in dconf output; the first group is the text.
const RE2& quotedTextPattern();

}  // namespace qiro
