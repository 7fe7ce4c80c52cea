#pragma once

// ZIP archives written byte by byte, for archives no ZIP writer would make: members whose
// declared size, CRC or name is whatever a test says.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qiro::testing {

struct rawMember {
  std::string name;
  std::string data;  // as stored (raw deflate when method is 8)
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t declaredSize = 0;  // the uncompressed size the headers declare
};

// Local headers, data, central directory and end record; no extra fields, no encryption.
std::string rawZIP(const std::vector<rawMember>& members);
// A stored member with its true CRC and size.
rawMember stored(std::string name, std::string data);
// Raw deflate of that many zero bytes (1 GiB deflates to about 1 MB).
std::string deflatedZeros(size_t zeros);

}  // namespace qiro::testing
