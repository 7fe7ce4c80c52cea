#pragma once

// ZIP archives written byte by byte, for archives no ZIP writer would make: members whose
// declared size, CRC or name is whatever a test says; and the header fields of an archive read
// back byte by byte, for what a ZIP library would not show (the CRC fields of encrypted members).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// One local header or central directory entry as it stands in the archive.
struct zipHeader {
  std::string name;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressedSize = 0;
  uint32_t size = 0;
  uint32_t localOffset = 0;  // where the local header starts
  uint32_t externalAttributes = 0;  // central directory only
  bool hasDataDescriptor = false;  // local headers only: a descriptor follows the data
  uint32_t descriptorCRC = 0;
  // The WinZip AES extra field (0x9901), when present.
  bool aes = false;
  uint16_t aesVersion = 0;
  std::string aesVendor;
  uint8_t aesStrength = 0;
  uint16_t aesMethod = 0;
};

struct zipLayout {
  std::vector<zipHeader> local;    // the local headers, walked from the start by their sizes
  std::vector<zipHeader> central;  // the central directory, found from the end record
  std::string error;               // what did not parse; empty when the whole archive did
};

// Reads every header of a ZIP without Zip64 or an archive comment.
zipLayout readZIPLayout(std::string_view zip);

}  // namespace qiro::testing
