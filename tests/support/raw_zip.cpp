/*
 * Builds ZIP archives in memory, taking each member's CRC, method and declared size as given.
 * rawZIP() fills two buffers in one pass, the local entries and the central directory, and joins
 * them at the end. stored() and deflatedZeros() prepare member content for it.
 */
#include "tests/support/raw_zip.h"

#include <zlib.h>

#include <algorithm>

namespace qiro::testing {

namespace {

// ZIP numbers are little-endian: 0x04034b50 through put32 becomes the bytes 50 4b 03 04.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

std::string rawZIP(const std::vector<rawMember>& members) {
  std::string zip, central;
  for (const rawMember& m : members) {
    // The directory entry repeats this position. If the first member is named "a" and holds "hi",
    // its local entry takes 30 + 1 + 2 bytes, so the second member starts at 33.
    const auto offset = static_cast<uint32_t>(zip.size());
    put32(zip, 0x04034b50);
    for (uint32_t v : {20u, 0u, uint32_t(m.method), 0u, 0x21u}) put16(zip, v);
    put32(zip, m.crc);
    put32(zip, static_cast<uint32_t>(m.data.size()));
    put32(zip, m.declaredSize);
    put16(zip, static_cast<uint32_t>(m.name.size()));
    put16(zip, 0);
    zip += m.name + m.data;

    put32(central, 0x02014b50);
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
  // Computed from m.data, because data has been moved from.
  m.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
  m.declaredSize = static_cast<uint32_t>(m.data.size());
  return m;
}

// Raw deflate of `zeros` zero bytes.
std::string deflatedZeros(size_t zeros) {
  z_stream z{};
  // Negative window bits give a raw stream without zlib header or checksum, the form a ZIP member
  // of method 8 holds.
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (size_t left = zeros; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const size_t n = std::min(left, chunk.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    // A full buffer may mean that more output is waiting; a partly filled one means the chunk was
    // consumed.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  int r;
  // Z_FINISH is repeated until the stream ends; for zeros == 0 this loop alone makes a valid empty
  // stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = deflate(&z, Z_FINISH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (r != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

}  // namespace qiro::testing
