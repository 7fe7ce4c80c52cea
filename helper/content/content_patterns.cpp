#include "helper/content/content_patterns.h"

#include <cstdlib>

#include "helper/base/log.h"

namespace qiro {
namespace {

// Latin-1 so that every byte is one character: invalid UTF-8 in the input then matches [^'] as
// it does in Go, where each bad byte reads as U+FFFD. The patterns themselves are ASCII.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& compiled(const RE2& pattern) {
  if (!pattern.ok()) {
    logf("invalid built-in pattern {}: {}", pattern.pattern(), pattern.error());
    std::abort();
  }
  return pattern;
}

}  // namespace

const RE2& contentIDPattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,63}$", patternOptions());
  return compiled(pattern);
}

const RE2& quotedTextPattern() {
  static const RE2 pattern("'([^']*)'", patternOptions());
  return compiled(pattern);
}

}  // namespace qiro
