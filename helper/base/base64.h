#pragma once

// Standard Base64 (RFC 4648 alphabet, "=" padding), with the rules of Go's base64.StdEncoding:
// padding is required, carriage returns and newlines in the input are skipped, and unused bits
// of the last quantum are not checked.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "helper/base/error.h"

namespace qiro {

// The encoded length of size bytes.
constexpr size_t base64EncodedLength(size_t size) noexcept { return (size + 2) / 3 * 4; }
// An upper bound of the decoded length of an encoded text of size bytes.
constexpr size_t base64DecodedMaxLength(size_t size) noexcept { return size / 4 * 3 + 3; }

// Writes the encoding of bytes to out, which must hold base64EncodedLength(bytes.size()).
void base64EncodeTo(std::string_view bytes, char* out) noexcept;
std::string base64Encode(std::string_view bytes);

// Decodes text into out, which must hold base64DecodedMaxLength(text.size()); returns the
// number of bytes written. A malformed text gives Go's "illegal base64 data at input byte N";
// out may then hold part of the decoding.
result<size_t> base64DecodeTo(std::string_view text, std::span<unsigned char> out);
result<std::string> base64Decode(std::string_view text);

}  // namespace qiro
