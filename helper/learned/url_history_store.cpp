/*
 * Keeps a map of hosts with use counts and last-use times in memory and mirrors it to one file
 * through a codec. Addresses from callers and records from the file pass through the same
 * normaliser, so equal hosts meet under one key. A change such as accept or remove takes the
 * mutex, lets the file catch up, edits the map and then writes the whole map back. Methods ending
 * in Locked expect the caller to hold that mutex, which is not recursive. The queries suggest,
 * list and snapshot read the map alone.
 */
#include "helper/learned/url_history_store.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/utf8.h"
#include "helper/base/wipe_json.h"

namespace qiro {

namespace {

constexpr std::string_view schemeSeparator = "://";

// White space anywhere, or a C0/C1 control character.
bool holdsSpaceOrControl(std::string_view s) noexcept {
  while (!s.empty()) {
    const decodedRune d = decodeRune(s);
    const char32_t r = d.rune;
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f) || isSpace(r)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// ordered_json keeps insertion order, so the assignments below fix the field order for both the
// file and the list reply.
nlohmann::ordered_json entryJSON(const urlHistoryEntry& entry) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["text"] = entry.text;
  record["count"] = entry.count;
  record["lastUsed"] = entry.lastUsed;
  return record;
}

}  // namespace

std::optional<normalizedURL> normalizeURLHistoryValue(std::string_view address) {
  const std::string_view trimmed = trimSpace(address);
  if (trimmed.empty() || trimmed.size() > urlHistoryMaxAddressSize || holdsSpaceOrControl(trimmed)) {
    return std::nullopt;
  }
  std::string value;
  if (trimmed.find(schemeSeparator) == std::string_view::npos) value = "https://";
  value += trimmed;
  const auto parsed = parseRequestURI(value);
  if (!parsed || parsed->user.has_value()) return std::nullopt;
  const std::string hostname = goToLower(parsed->hostname());
  if (hostname.empty()) return std::nullopt;
  // The port is not part of this test, so "localhost:3000" passes while "router:80" is refused, as
  // is an IPv6 literal without a dot.
  if (hostname != "localhost" && hostname.find('.') == std::string::npos) return std::nullopt;
  std::string host = goToLower(parsed->host);
  return normalizedURL{host, host};
}

urlHistoryMap normalizeURLHistoryEntries(const urlHistoryMap& entries) {
  urlHistoryMap out;
  for (const auto& [key, entry] : entries) {
    if (entry.count <= 0) continue;
    auto normalized = normalizeURLHistoryValue(entry.text);
    if (!normalized) continue;
    const auto [it, inserted] = out.try_emplace(std::move(normalized->key));
    urlHistoryEntry& merged = it->second;
    // Taken from the normalised value, so text equals the map key whatever key the input used.
    merged.text = std::move(normalized->text);
    // merged.count is at most the cap here, so the comparison cannot overflow.
    merged.count = entry.count >= urlHistoryCountCap - merged.count ? urlHistoryCountCap : merged.count + entry.count;
    // A new entry starts with lastUsed 0; without the inserted test a negative time from the input
    // would be replaced by 0.
    if (inserted || entry.lastUsed > merged.lastUsed) merged.lastUsed = entry.lastUsed;
  }
  return out;
}

std::string urlHistorySearchValue(std::string_view s) {
  std::string value = goToLower(trimSpace(s));
  std::string_view rest = value;
  if (const size_t at = rest.find(schemeSeparator); at != std::string_view::npos) {
    rest.remove_prefix(at + schemeSeparator.size());
  }
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  return std::string(rest);
}

result<urlHistoryMap> decodeURLHistory(const jsonDocument::value& value) {
  urlHistoryMap out;
  if (value.type() == jsonDocument::kind::null) return out;
  if (value.type() != jsonDocument::kind::object) {
    return fail("json: cannot unmarshal " + std::string(orderedRecordReader::describe(value)) +
                " into Go value of type map[string]urlHistoryEntry");
  }
  std::optional<error> firstError;
  // Each member is decoded into a fresh entry and stored under its key, so of repeated keys the
  // last one stays, as in Go.
  value.forEach([&](const jsonDocument::value& item) {
    urlHistoryEntry entry;
    orderedRecordReader reader("urlHistoryEntry");
    reader.field("text", entry.text).field("count", entry.count, "int").field("lastUsed", entry.lastUsed);
    // Decoding goes on after a mismatch, but only the first error is kept, and it makes the whole
    // map fail below.
    if (auto decoded = reader.decode(item); !decoded && !firstError) firstError = decoded.error();
    out.insert_or_assign(std::string(item.key()), std::move(entry));
  });
  if (firstError) return fail(std::move(*firstError));
  return out;
}

nlohmann::ordered_json urlHistoryJSON(const urlHistoryMap& entries) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // The map iterates in key order and the JSON object keeps it, so equal histories give members in
  // the same order.
  for (const auto& [key, entry] : entries) object[key] = entryJSON(entry);
  return object;
}

result<std::string> suggestedURLsJSON(const std::vector<std::string>& hosts) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& host : hosts) array.push_back(host);
  return goJSON(array);
}

result<std::string> urlHistoryListJSON(const std::vector<urlHistoryEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const urlHistoryEntry& entry : entries) array.push_back(entryJSON(entry));
  return goJSON(array);
}

int64_t unixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The file state is built from this->path because the parameter has already been moved from.
// Loading waits for the body, when entries exists for installLocked to fill.
urlHistoryStore::urlHistoryStore(std::string path, secureFileCodec& codec, unixClock now)
    : path(std::move(path)), codec(codec), now(std::move(now)), file(this->path, "URL history", codec) {
  const std::lock_guard lock(mu);
  file.loadAtStart([this](std::string_view plain) { return installLocked(plain); });
}

result<void> urlHistoryStore::installLocked(std::string_view plain) {
  auto document = parseJSONDocument(plain);
  if (!document) return fail(document.error());
  auto decoded = decodeURLHistory(document->root());
  // Wiped before the result is checked, so the parsed plain text is cleared on failure too.
  document->wipe();
  if (!decoded) return fail(decoded.error());
  // Reached only after parsing and decoding succeed, so a bad file leaves the earlier entries in
  // place.
  entries = normalizeURLHistoryEntries(*decoded);
  return {};
}

result<void> urlHistoryStore::reload() {
  const std::lock_guard lock(mu);
  return file.load([this](std::string_view plain) { return installLocked(plain); });
}

void urlHistoryStore::catchUpLocked() {
  file.catchUp([this](std::string_view plain) { return installLocked(plain); });
}

bool urlHistoryStore::fileLoaded() const {
  const std::lock_guard lock(mu);
  return file.current();
}

result<void> urlHistoryStore::saveLocked() const {
  if (auto writable = file.writable(); !writable) return writable;
  nlohmann::ordered_json document = urlHistoryJSON(entries);
  auto written = codec.writeJSON(path, document);
  // Runs whether or not the write succeeded; the error is returned afterwards.
  wipeJSON(document);
  return written;
}

result<void> urlHistoryStore::persist() {
  const std::lock_guard lock(mu);
  catchUpLocked();
  return saveLocked();
}

result<bool> urlHistoryStore::accept(std::string_view address) {
  auto normalized = normalizeURLHistoryValue(address);
  if (!normalized) return false;
  const std::lock_guard lock(mu);
  // Must come before the edit: a load replaces entries as a whole and would discard a use counted
  // earlier.
  catchUpLocked();
  // An unknown host gets a fresh entry with count 0, so its first use is stored as 1.
  urlHistoryEntry& entry = entries[normalized->key];
  entry.text = std::move(normalized->text);
  // At the cap the count stays put, but lastUsed still moves forward.
  if (entry.count < urlHistoryCountCap) ++entry.count;
  entry.lastUsed = now();
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

std::vector<std::string> urlHistoryStore::suggest(std::string_view prefix, int limit) const {
  const std::string wanted = goToLower(trimSpace(prefix));
  const std::string search = urlHistorySearchValue(wanted);
  // Points into entries, so the lock below is held until the texts have been copied out.
  std::vector<const urlHistoryEntry*> found;
  const std::lock_guard lock(mu);
  for (const auto& [key, entry] : entries) {
    if (wanted.empty()) {
      found.push_back(&entry);
      continue;
    }
    const std::string lower = goToLower(entry.text);
    if (lower.starts_with(wanted) || urlHistorySearchValue(lower).starts_with(search)) found.push_back(&entry);
  }
  std::sort(found.begin(), found.end(), [](const urlHistoryEntry* a, const urlHistoryEntry* b) {
    if (a->count != b->count) return a->count > b->count;
    if (a->lastUsed != b->lastUsed) return a->lastUsed > b->lastUsed;
    // Texts are unique in the map, so this last step leaves no ties and the order is repeatable.
    return a->text < b->text;
  });
  // Clamping comes before the cast, so a limit of -5 becomes 1 rather than a huge size; a limit of
  // 50 becomes 20, and 3 matches still give 3.
  const size_t keep =
      std::min(found.size(), static_cast<size_t>(std::clamp(limit, urlHistoryMinSuggestions, urlHistoryMaxSuggestions)));
  std::vector<std::string> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(found[i]->text);
  return out;
}

std::vector<urlHistoryEntry> urlHistoryStore::list() const {
  // Entries are copied under the lock and sorted after its release; the lower-case text is
  // computed once per entry instead of in each comparison.
  std::vector<std::pair<std::string, urlHistoryEntry>> sorted;
  {
    const std::lock_guard lock(mu);
    sorted.reserve(entries.size());
    for (const auto& [key, entry] : entries) sorted.emplace_back(goToLower(entry.text), entry);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.lastUsed != b.second.lastUsed) return a.second.lastUsed > b.second.lastUsed;
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  std::vector<urlHistoryEntry> out;
  out.reserve(sorted.size());
  for (auto& [lower, entry] : sorted) out.push_back(std::move(entry));
  return out;
}

result<bool> urlHistoryStore::remove(std::string_view address) {
  const auto normalized = normalizeURLHistoryValue(address);
  if (!normalized) return false;
  const std::lock_guard lock(mu);
  catchUpLocked();
  const auto it = entries.find(normalized->key);
  if (it == entries.end()) return false;
  entries.erase(it);
  // The host is already gone from memory when the write fails, so an error does not mean the entry
  // was kept.
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

urlHistoryMap urlHistoryStore::snapshot() const {
  const std::lock_guard lock(mu);
  return entries;
}

result<void> urlHistoryStore::replace(const urlHistoryMap& newEntries) {
  urlHistoryMap normalized = normalizeURLHistoryEntries(newEntries);
  const std::lock_guard lock(mu);
  // Whatever this reads is overwritten at once, but saveLocked refuses to write over a file that
  // has not been read.
  catchUpLocked();
  entries = std::move(normalized);
  return saveLocked();
}

result<void> urlHistoryStore::merge(const std::function<void(urlHistoryMap& entries)>& mergeInto) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  // Runs with the mutex held, so the callback must not call back into this store. It may leave
  // unnormalised or duplicate hosts, which the next step merges.
  mergeInto(entries);
  entries = normalizeURLHistoryEntries(entries);
  return saveLocked();
}

result<void> urlHistoryStore::clear() {
  const std::lock_guard lock(mu);
  entries.clear();
  // Memory is already empty if this fails, while the file state is told of the removal only on
  // success. The std:: is needed because plain remove would name the member function.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  file.removed();
  return {};
}

void urlHistoryStore::forget() {
  const std::lock_guard lock(mu);
  entries.clear();
  file.removed();
}

}  // namespace qiro
