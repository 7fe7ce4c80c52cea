/*
 * Writes ZIP archives byte by byte and takes archives apart again to show their header fields. The
 * writer grows the local part and the central directory side by side in one pass, so both carry
 * the same values for a member, and it takes CRC and declared size as given. The reader goes the
 * other way: it finds the end record, walks the central directory from there, then follows the
 * local headers using the compressed sizes found in the directory, and stops at the first thing
 * that does not fit.
 */
#include "tests/support/raw_zip.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace qiro::testing {

namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string rawZIP(const std::vector<rawMember>& members) {
  std::string zip, central;
  for (const rawMember& m : members) {
    // Taken before anything of this member is appended, because its central entry must point back
    // here. A first member with a 1-byte name and 5 bytes of data takes 30 + 1 + 5 bytes, which
    // puts the second at 36.
    const auto offset = static_cast<uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    for (uint32_t v : {20u, 0u, uint32_t(m.method), 0u, 0x21u}) put16(zip, v);
    // The CRC and the declared size go out unchecked and may contradict the data; of the two sizes
    // only the compressed one is measured.
    put32(zip, m.crc);
    put32(zip, static_cast<uint32_t>(m.data.size()));
    put32(zip, m.declaredSize);
    put16(zip, static_cast<uint32_t>(m.name.size()));
    put16(zip, 0);
    zip += m.name + m.data;

    put32(central, 0x02014b50);
    // A central entry has one version field more than a local header (made by, then needed), which
    // shifts the fields after it by two bytes.
    for (uint32_t v : {20u, 20u, 0u, uint32_t(m.method), 0u, 0x21u}) put16(central, v);
    put32(central, m.crc);
    put32(central, static_cast<uint32_t>(m.data.size()));
    put32(central, m.declaredSize);
    for (uint32_t v : {uint32_t(m.name.size()), 0u, 0u, 0u, 0u}) put16(central, v);
    put32(central, 0);
    put32(central, offset);
    central += m.name;
  }
  const auto centralOffset = static_cast<uint32_t>(zip.size());
  zip += central;
  put32(zip, 0x06054b50);
  for (uint32_t v : {0u, 0u, uint32_t(members.size()), uint32_t(members.size())}) put16(zip, v);
  put32(zip, static_cast<uint32_t>(central.size()));
  put32(zip, centralOffset);
  put16(zip, 0);
  return zip;
}

rawMember stored(std::string name, std::string data) {
  rawMember m{std::move(name), std::move(data)};
  // Computed from m.data, since the parameter has been moved from.
  m.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
  m.declaredSize = static_cast<uint32_t>(m.data.size());
  return m;
}

// Raw deflate of `zeros` zero bytes.
std::string deflatedZeros(size_t zeros) {
  z_stream z{};
  // Negative window bits give bare deflate data without zlib's header and checksum, the form a ZIP
  // member holds.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (size_t left = zeros; left > 0 || z.avail_in > 0;) {
    // The same block of zeros is offered again and again, so the input takes 1 MiB whatever the
    // count: 2.5 MiB goes in as 1, 1 and 0.5 MiB.
    if (z.avail_in == 0) {
      const size_t n = std::min(left, chunk.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    // A completely filled buffer may mean that more output is waiting; once room is left over,
    // deflate has taken all its input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  int r;
  // Finishing takes as many calls as the pending output needs. For a count of zero only this loop
  // runs, and it still yields a valid empty stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = deflate(&z, Z_FINISH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (r != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

namespace {

// Little-endian fields read from a fixed place; every read is checked against the end.
struct zipBytes {
  std::string_view data;
  // Subtracts instead of adding, so a huge n cannot wrap around: with 12 bytes, at 10 and n 4, the
  // test 4 <= 2 fails.
  bool fits(size_t at, size_t n) const { return at <= data.size() && n <= data.size() - at; }
  // Does no check itself, so callers ask fits() first. The unsigned char casts keep bytes from
  // 0x80 up from being sign-extended.
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
  }
  uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
};

// The AES extra field among a header's extra fields.
bool readAESExtra(std::string_view extra, zipHeader& h) {
  const zipBytes b{extra};
  for (size_t at = 0; at < extra.size();) {
    // One to three stray bytes cannot hold an id and a size and fail the whole block; an empty
    // block passes with h.aes left false.
    if (!b.fits(at, 4)) return false;
    const uint16_t id = b.u16(at), size = b.u16(at + 2);
    if (!b.fits(at + 4, size)) return false;
    if (id == 0x9901) {
      // The seven bytes are version (2), vendor (2), strength (1) and the real compression method
      // (2), hence the offsets 4, 6, 8 and 9 from the field's start.
      if (size != 7) return false;
      h.aes = true;
      h.aesVersion = b.u16(at + 4);
      h.aesVendor = std::string(extra.substr(at + 6, 2));
      h.aesStrength = static_cast<uint8_t>(extra[at + 8]);
      h.aesMethod = b.u16(at + 9);
    }
    at += 4 + size;
  }
  return true;
}

}  // namespace

zipLayout readZIPLayout(std::string_view zip) {
  zipLayout layout;
  const zipBytes b{zip};
  // Headers gathered before the failure stay in the returned layout beside the error.
  const auto failed = [&layout](std::string what) {
    layout.error = std::move(what);
    return layout;
  };
  // The end record: the last signature that leaves room for its comment.
  std::optional<size_t> end;
  // Goes backwards from the last place a 22-byte record fits. In a 100-byte archive without a
  // comment that is 78, and 78 + 22 + 0 = 100 accepts it. An archive under 22 bytes never enters
  // the loop.
  for (size_t at = zip.size() >= 22 ? zip.size() - 22 : 0; b.fits(at, 22); --at) {
    if (b.u32(at) == 0x06054b50 && at + 22 + b.u16(at + 20) == zip.size()) {
      end = at;
      break;
    }
    // Stops before --at would wrap below zero, or once the comment would be longer than its 16-bit
    // length field can say.
    if (at == 0 || zip.size() - at > 22 + 0xFFFF) break;
  }
  if (!end) return failed("no end of central directory record");
  const uint16_t entries = b.u16(*end + 10);
  if (b.u16(*end + 8) != entries) return failed("entry counts differ");
  const uint32_t centralSize = b.u32(*end + 12), centralOffset = b.u32(*end + 16);
  if (static_cast<size_t>(centralOffset) + centralSize != *end) return failed("central directory does not end at the end record");

  size_t at = centralOffset;
  for (uint16_t i = 0; i < entries; ++i) {
    if (!b.fits(at, 46) || b.u32(at) != 0x02014b50) return failed("bad central directory entry");
    zipHeader h;
    h.versionNeeded = b.u16(at + 6);
    h.flags = b.u16(at + 8);
    h.method = b.u16(at + 10);
    h.crc = b.u32(at + 16);
    h.compressedSize = b.u32(at + 20);
    h.size = b.u32(at + 24);
    const uint16_t nameSize = b.u16(at + 28), extraSize = b.u16(at + 30), commentSize = b.u16(at + 32);
    h.externalAttributes = b.u32(at + 38);
    h.localOffset = b.u32(at + 42);
    if (!b.fits(at + 46, size_t{nameSize} + extraSize + commentSize)) return failed("central directory entry too long");
    h.name = std::string(zip.substr(at + 46, nameSize));
    if (!readAESExtra(zip.substr(at + 46 + nameSize, extraSize), h)) return failed("bad central extra field");
    layout.central.push_back(std::move(h));
    at += 46 + size_t{nameSize} + extraSize + commentSize;
  }
  if (at != *end) return failed("central directory size does not match its entries");

  // The local headers and their data must fill the archive up to the central directory.
  size_t next = 0;
  // Follows the central order, so a directory that lists members in another order than they are
  // stored is reported as a gap or overlap.
  for (const zipHeader& c : layout.central) {
    at = c.localOffset;
    if (at != next) return failed("gap or overlap before the local header of " + c.name);
    if (!b.fits(at, 30) || b.u32(at) != 0x04034b50) return failed("bad local header of " + c.name);
    zipHeader h;
    h.localOffset = c.localOffset;
    h.versionNeeded = b.u16(at + 4);
    h.flags = b.u16(at + 6);
    h.method = b.u16(at + 8);
    h.crc = b.u32(at + 14);
    h.compressedSize = b.u32(at + 18);
    h.size = b.u32(at + 22);
    const uint16_t nameSize = b.u16(at + 26), extraSize = b.u16(at + 28);
    if (!b.fits(at + 30, size_t{nameSize} + extraSize)) return failed("local header too long");
    h.name = std::string(zip.substr(at + 30, nameSize));
    if (!readAESExtra(zip.substr(at + 30 + nameSize, extraSize), h)) return failed("bad local extra field");
    // The data's length from the central directory, which a descriptor's writer fills in.
    next = at + 30 + nameSize + extraSize + c.compressedSize;
    if ((h.flags & 0x08) != 0) {
      h.hasDataDescriptor = true;
      // The descriptor's signature is optional and skipped only when there. The 12 bytes after it
      // are CRC, compressed size and size, of which the CRC is kept.
      if (b.fits(next, 4) && b.u32(next) == 0x08074b50) next += 4;
      if (!b.fits(next, 12)) return failed("truncated data descriptor of " + c.name);
      h.descriptorCRC = b.u32(next);
      next += 12;
    }
    if (next > centralOffset) return failed("data of " + c.name + " runs into the central directory");
    layout.local.push_back(std::move(h));
  }
  if (next != centralOffset) return failed("bytes between the last member and the central directory");
  return layout;
}

}  // namespace qiro::testing
