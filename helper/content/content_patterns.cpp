/*
 * Builds each pattern on first use as a function-local static, so all callers get a reference to
 * the same object.
 */
#include "helper/content/content_patterns.h"

#include "helper/base/built_in_pattern.h"

namespace qiro {

const RE2& contentIDPattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9-]{0,63}$", builtInPatternOptions());
  return checkedBuiltInPattern(pattern);
}

const RE2& quotedTextPattern() {
  static const RE2 pattern("'([^']*)'", builtInPatternOptions());
  return checkedBuiltInPattern(pattern);
}

}  // namespace qiro
