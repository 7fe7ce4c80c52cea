#pragma once

// The ZIP writer of the password export: members deflated with zlib and, when a password is
// given, each encrypted with WinZip AES-256 as AE-2 (compression method 99 and the 0x9901 extra
// field; PBKDF2-HMAC-SHA1 keys from a fresh salt, AES-256-CTR with a little-endian counter, a
// 10-byte HMAC-SHA1 over the ciphertext). AE-2 members carry 0 in every CRC field: the
// authentication code covers their data, and a CRC-32 of a short plaintext would give it away
// without the password. Plain members carry their real CRC-32.
//
// Each member is streamed: deflated, encrypted and written in 64 KiB pieces, then its local
// header is written again with the sizes. No data descriptors, no Zip64 (a member or archive of
// 4 GiB or more is refused). Every buffer that held plaintext, compressed plaintext or a key is
// wiped, zlib's own state included.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"

namespace qiro {

class credentialZIPWriter {
 public:
  // Writes into fd (a new, empty regular file, written at explicit offsets from 0). password is
  // read, not copied, and must outlive the writer; empty: plain Deflate members. modified is the
  // members' time, stored as a DOS date and time in local time.
  credentialZIPWriter(int fd, std::string_view password, std::chrono::system_clock::time_point modified);

  // Writes one member. After an error the archive is unusable.
  result<void> add(std::string_view name, std::string_view data);
  // Writes the central directory and the end record. The caller syncs and closes fd.
  result<void> finish();

 private:
  struct member {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
  };

  result<void> write(std::string_view bytes, uint64_t at);
  // The fields a local header and a central directory entry share, from the version needed to
  // the extra field's length.
  void putMemberFields(std::string& out, const member& m) const;
  std::string localHeader(const member& m) const;

  int fd_;
  std::string_view password_;
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  uint64_t end_ = 0;  // where the next member starts
  std::vector<member> members_;
};

}  // namespace qiro
