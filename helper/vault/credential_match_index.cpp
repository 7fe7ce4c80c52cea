/*
 * Keeps login counts per origin in a map, mirrored in a file that the codec reads and writes. On
 * reading, the codec's document is decoded into a fresh map that then takes the old one's place;
 * on replacing, a vault listing is counted, written to the file and only then installed. One mutex
 * guards the map and the newest generation and is held during file access too, so file and memory
 * change in the same order.
 */
#include "helper/vault/credential_match_index.h"

#include <limits>
#include <utility>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

// Counts come from a file: keep their sum from overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) noexcept {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only operands of the same sign can overflow, so the sign of b picks the limit: max + 1 gives
  // max, min + -1 gives min.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

result<std::map<std::string, int64_t>> decodeCredentialMatchCounts(const jsonDocument::value& value) {
  std::map<std::string, int64_t> counts;
  const auto typeError = [](std::string_view valueText, std::string_view goType) {
    return error("json: cannot unmarshal " + std::string(valueText) + " into Go value of type " + std::string(goType));
  };
  if (value.type() == jsonDocument::kind::null) return counts;
  if (value.type() != jsonDocument::kind::object) return fail(typeError(recordReader::describe(value), "map[string]int"));
  std::optional<error> firstError;
  // Members in document order: of repeated origins the last one stays.
  value.forEach([&](const jsonDocument::value& member) {
    // The reset to 0 matters for repeats: {"a":2,"a":null} ends with 0, not 2.
    int64_t& count = counts[std::string(member.key())] = 0;
    if (member.type() == jsonDocument::kind::null) return;
    std::optional<int64_t> number = member.integer();
    if (number) {
      count = *number;
    } else if (!firstError) {
      // The first bad member supplies the message, and one is enough to reject the whole document.
      firstError = member.type() == jsonDocument::kind::number ? typeError(numberText(member), "int")
                                                               : typeError(recordReader::describe(member), "int");
    }
  });
  if (firstError) return fail(std::move(*firstError));
  return counts;
}

credentialMatchIndex::credentialMatchIndex(std::string path, secureFileCodec& codec)
    : path(std::move(path)), codec(codec) {
  if (auto loaded = reload(); !loaded && !loaded.error().is(errorKind::notExist)) {
    logf("ignoring invalid credential match index: {}", loaded.error().message());
  }
}

result<void> credentialMatchIndex::reload() {
  const std::lock_guard guard(mu);
  auto document = codec.readJSONDocument(path);
  if (!document) return fail(document.error());
  auto counts = decodeCredentialMatchCounts(document->root());
  // Wiped before the check so that both outcomes clear it; counts holds its own copies of the
  // keys.
  document->wipe();
  if (!counts) return fail(counts.error());
  origins = std::move(*counts);
  return {};
}

result<void> credentialMatchIndex::replace(const std::vector<credentialMetadata>& listing, uint64_t generation) {
  std::map<std::string, int64_t> counts;
  for (const credentialMetadata& metadata : listing) {
    std::string origin = normalizeCredentialOrigin(metadata.Origin);
    if (!origin.empty()) ++counts[origin];
  }
  // Starting from object() makes an empty listing write {} instead of null.
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [origin, count] : counts) document[origin] = count;
  const std::lock_guard guard(mu);
  // An equal generation passes; an ignored listing still reports success.
  if (generation < newest) return {};
  // Raised before the write, so even a failed write shuts out older listings.
  newest = generation;
  if (auto written = codec.writeJSON(path, document); !written) return written;
  origins = std::move(counts);
  return {};
}

int64_t credentialMatchIndex::count(std::string_view origin) {
  std::string normalised = normalizeCredentialOrigin(origin);
  if (normalised.empty()) return 0;
  const std::lock_guard guard(mu);
  auto countOf = [this](const std::string& key) -> int64_t {
    auto found = origins.find(key);
    return found == origins.end() ? 0 : found->second;
  };
  if (normalised.starts_with("app://")) return countOf(normalised);
  std::string_view host = normalised;
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  // A port stays part of the host, so site:8443 and site are counted apart.
  return saturatingAdd(countOf("https://" + std::string(host)), countOf("http://" + std::string(host)));
}

int64_t credentialMatchIndex::total() {
  const std::lock_guard guard(mu);
  int64_t sum = 0;
  for (const auto& [origin, count] : origins) sum = saturatingAdd(sum, count);
  return sum;
}

void credentialMatchIndex::forget() {
  // The newest generation is kept, so older listings stay ignored afterwards.
  const std::lock_guard lock(mu);
  origins.clear();
}

}  // namespace qiro
