#pragma once

// GLib hands data from one thread to another under its own locks (futex-based GMutex, bit
// locks), which ThreadSanitizer cannot see in a GLib that was not built with it. Marking where
// our data crosses such a hand-over (filter user data, work passed to a main context) lets the
// thread-sanitized build see the order GLib guarantees. Outside that build these do nothing.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qiro::bus {

// Everything this thread did to `data` so far happens before what a later takeOver(data) does.
inline void handOver([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(data));
#endif
}

// What was done to `data` before the matching handOver(data) happens before what follows.
inline void takeOver([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(data));
#endif
}

}  // namespace qiro::bus
