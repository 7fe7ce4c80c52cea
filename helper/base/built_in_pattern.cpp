/*
 * Supplies RE2 options for built-in patterns and a check that stops the process when one failed to
 * compile.
 */
#include "helper/base/built_in_pattern.h"

#include <cstdlib>

#include "helper/base/log.h"

namespace qiro {

RE2::Options builtInPatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // checkedBuiltInPattern logs the compile error itself.
  options.set_log_errors(false);
  return options;
}

const RE2& checkedBuiltInPattern(const RE2& pattern) {
  if (!pattern.ok()) {
    logf("invalid built-in pattern {}: {}", pattern.pattern(), pattern.error());
    std::abort();
  }
  return pattern;
}

}  // namespace qiro
