#include "helper/vault/credential_match_index.h"

#include <limits>
#include <utility>

#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/vault/credential_text.h"

namespace qiro {

namespace {

error typeError(const nlohmann::json& value, std::string_view goType) {
  std::string text(recordReader::describe(value));
  if (value.is_number_float()) text = "number " + value.dump();
  return error("json: cannot unmarshal " + text + " into Go value of type " + std::string(goType));
}

// Counts come from a file: keep their sum from overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) noexcept {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

result<std::map<std::string, int64_t>> decodeCredentialMatchCounts(const nlohmann::json& value) {
  std::map<std::string, int64_t> counts;
  if (value.is_null()) return counts;
  if (!value.is_object()) return fail(typeError(value, "map[string]int"));
  for (const auto& [origin, count] : value.items()) {
    if (count.is_number_unsigned() && count.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return fail(error("json: cannot unmarshal number " + count.dump() + " into Go value of type int"));
    }
    if (count.is_number_integer()) {
      counts[origin] = count.get<int64_t>();
    } else if (count.is_null()) {
      counts[origin] = 0;
    } else {
      return fail(typeError(count, "int"));
    }
  }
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
  auto document = codec.readJSON(path);
  if (!document) return fail(document.error());
  auto counts = decodeCredentialMatchCounts(*document);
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
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [origin, count] : counts) document[origin] = count;
  const std::lock_guard guard(mu);
  if (generation < newest) return {};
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
  return saturatingAdd(countOf("https://" + std::string(host)), countOf("http://" + std::string(host)));
}

int64_t credentialMatchIndex::total() {
  const std::lock_guard guard(mu);
  int64_t sum = 0;
  for (const auto& [origin, count] : origins) sum = saturatingAdd(sum, count);
  return sum;
}

}  // namespace qiro
