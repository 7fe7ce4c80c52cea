#pragma once

#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

// Lower-case hexadecimal of bytes.
std::string hexEncode(std::string_view bytes);

// The bytes of a hexadecimal string (either case). Errors use Go's encoding/hex texts:
// "encoding/hex: invalid byte: U+0067 'g'" and "encoding/hex: odd length hex string".
result<std::string> hexDecode(std::string_view text);

}  // namespace qiro
