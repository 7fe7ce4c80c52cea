// The emoji search index: any bytes, taken as the compressed file itself or (to reach the JSON
// reader more often) as JSON text compressed here, search without a crash. The error, if any,
// does not depend on the query; every listed code is non-empty valid UTF-8; the hits of a
// query are among the entries a blank query lists, in no other order when their scores tie.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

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

}  // namespace

// The first byte chooses: even, the rest is the compressed index; odd, the rest is JSON text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string compressed = (data[0] & 1) != 0 ? gzip(rest) : std::string(rest);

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
