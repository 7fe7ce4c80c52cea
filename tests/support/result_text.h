#pragma once

#include <string>

namespace qiro::testing {

// The error text of a result, or "no error" when it holds a value: a failed expectation then
// shows what went wrong.
std::string errorText(const auto& r) { return r.has_value() ? std::string("no error") : r.error().message(); }

}  // namespace qiro::testing
