/*
 * Keeps a single guarded text and its deadline under one mutex; suppress() replaces both, and an
 * exact match in consume() uses the guard up.
 */
#include "helper/aids/clipboard_guard.h"

#include <utility>

#include "helper/base/crypto.h"

namespace qiro {

clipboardGuard::clipboardGuard(nowFunction now) : now(std::move(now)) {}

clipboardGuard::~clipboardGuard() { cleanse(text); }

bool clipboardGuard::acceptableText(std::string_view candidate) noexcept {
  return !candidate.empty() && candidate.size() <= maxClipboardGuardBytes;
}

void clipboardGuard::suppress(std::string_view guarded) {
  const auto deadline = now() + clipboardGuardLifetime;
  const std::lock_guard lock(mu);
  cleanse(text);
  text.assign(guarded);
  until = deadline;
}

bool clipboardGuard::consume(std::string_view recorded) {
  const auto current = now();
  const std::lock_guard lock(mu);
  // The deadline itself still counts: set at 0 s, the guard matches at 5 s but not after.
  if (text.empty() || current > until) {
    cleanse(text);
    return false;
  }
  if (recorded != text) return false;
  cleanse(text);
  return true;
}

}  // namespace qiro
