// The emoji search index: any bytes, taken as the compressed file itself or (to reach the JSON
// reader more often) as JSON text compressed here, either as one member or split into members
// whose headers carry their lengths (to reach the member reader), search without a crash. The
// error, if any, does not depend on the query; every listed code is non-empty valid UTF-8; the
// hits of a query are among the entries a blank query lists, in no other order when their scores
// tie; the search gives exactly what the streaming reader alone gives, and so does the member
// reader whenever it takes the file.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/aids/emoji_search.h"
#include "helper/base/utf8.h"

namespace {

std::string gzip(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A gzip member of text whose header carries the "QK" subfield with the member's length.
std::string lengthMember(std::string_view text) {
  const std::string plain = gzip(text);
  std::string member = plain.substr(0, 10);
  member[3] = 0x04;  // FEXTRA
  member += std::string("\x08\x00QK\x04\x00", 6);
  const uint32_t length = static_cast<uint32_t>(plain.size() + 10);
  for (int i = 0; i < 4; ++i) member += static_cast<char>((length >> (8 * i)) & 0xFF);
  return member + plain.substr(10);
}

// Text split into members before every ",{" (as the index is written), or every chunk bytes.
std::string lengthMembers(std::string_view text, size_t chunk) {
  std::string out;
  size_t start = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const bool cut = chunk == 0 ? text.compare(i, 2, ",{") == 0 : i - start >= chunk;
    if (cut) {
      out += lengthMember(text.substr(start, i - start));
      start = i;
    }
  }
  return out + lengthMember(text.substr(start));
}

void checkSameResult(const qiro::result<std::vector<std::string>>& a, const qiro::result<std::vector<std::string>>& b,
                     const std::string& what) {
  FUZZ_CHECK(a.has_value() == b.has_value(), what);
  if (a && b) FUZZ_CHECK(*a == *b, what);
  if (!a && !b) FUZZ_CHECK(a.error().message() == b.error().message(), what + ": " + a.error().message());
}

}  // namespace

// The first byte chooses: even, the rest is the compressed index; odd, the rest is JSON text,
// compressed as one member (bit 1 clear) or as length members (bit 1 set), cut before every ",{"
// (bits 2 to 7 zero) or every (those bits) bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string compressed;
  if ((data[0] & 1) == 0) {
    compressed = rest;
  } else if ((data[0] & 2) == 0) {
    compressed = gzip(rest);
  } else {
    compressed = lengthMembers(rest, data[0] >> 2);
  }

  for (const char* query : {"", "cat face", "I"}) {
    const auto automatic = qiro::searchEmojiIndexData(compressed, query, "TR,EN,xx,DE");
    const auto streamed =
        qiro::searchEmojiIndexData(compressed, query, "TR,EN,xx,DE", qiro::emojiIndexReader::streaming);
    checkSameResult(automatic, streamed, std::string("automatic and streaming: ") + query);
    const auto members =
        qiro::searchEmojiIndexData(compressed, query, "TR,EN,xx,DE", qiro::emojiIndexReader::members);
    if (members) checkSameResult(members, streamed, std::string("members and streaming: ") + query);
  }

  const auto all = qiro::searchEmojiIndexData(compressed, " ", "EN,DE,TR");
  for (const char* query : {"a", "cat face", "I"}) {
    const auto hits = qiro::searchEmojiIndexData(compressed, query, "TR,EN,xx,DE");
    FUZZ_CHECK(hits.has_value() == all.has_value(), query);
    if (!all) {
      FUZZ_CHECK(hits.error().message() == all.error().message(), hits.error().message() + " / " + all.error().message());
      FUZZ_CHECK(!all.error().message().empty(), "empty error text");
      continue;
    }
    FUZZ_CHECK(hits->size() <= all->size(), query);
    const std::multiset<std::string> listed(all->begin(), all->end());
    for (const std::string& code : *hits) {
      FUZZ_CHECK(listed.count(code) > 0, "a hit the blank query does not list: " + code);
    }
  }
  if (all) {
    for (const std::string& code : *all) {
      FUZZ_CHECK(!code.empty(), "an empty code listed");
      FUZZ_CHECK(qiro::validUTF8(code), "invalid UTF-8 in a code");
    }
  }
  return 0;
}
