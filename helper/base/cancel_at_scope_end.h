#pragma once

#include <utility>

#include "helper/base/context.h"

namespace qiro {

// Cancels a context when the scope ends, however it ends, so that a deadline's registration with
// the timer thread ends with the work the deadline limited.
class cancelAtScopeEnd {
 public:
  explicit cancelAtScopeEnd(context ctx) : ctx_(std::move(ctx)) {}
  cancelAtScopeEnd(const cancelAtScopeEnd&) = delete;
  cancelAtScopeEnd& operator=(const cancelAtScopeEnd&) = delete;
  ~cancelAtScopeEnd() { ctx_.cancel(); }

 private:
  context ctx_;  // a copy shares the original's state
};

}  // namespace qiro
