/*
 * Keeps the clipboard history in memory, newest recording first, and writes it through the codec
 * as one JSON array. Public methods take the mutex and call the Locked helpers, which expect it to
 * be held. A change usually runs in one order: catch up with the file, purge what has expired,
 * edit the entries, save. Entries end by time or by a change of boot ID, and pinned ones do
 * neither.
 */
#include "helper/aids/clipboard_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/unicode.h"
#include "helper/base/utf8.h"
#include "helper/base/wipe_json.h"

namespace qiro {

// Copies wipe their own text too, such as those list() returns, so their holders need no extra
// step.
clipboardEntry::~clipboardEntry() { cleanse(text); }

namespace {

nlohmann::ordered_json entryJSON(const clipboardEntry& entry) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = entry.id;
  record["text"] = entry.text;
  record["createdAt"] = entry.createdAt;
  // Zero means no time limit and an empty boot ID means no tie to a boot; both are left out of the
  // record.
  if (entry.expiresAt != 0) record["expiresAt"] = entry.expiresAt;
  if (!entry.bootID.empty()) record["bootId"] = entry.bootID;
  record["pinned"] = entry.pinned;
  return record;
}

nlohmann::ordered_json entriesJSON(const std::vector<clipboardEntry>& entries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& entry : entries) array.push_back(entryJSON(entry));
  return array;
}

// The file's array, as json.Unmarshal fills a []clipboardEntry: keys in document order, the
// last one matching a field winning.
result<std::vector<clipboardEntry>> decodeEntries(const jsonDocument::value& document) {
  std::vector<clipboardEntry> out;
  // A null document is an empty history, not an error.
  if (document.type() == jsonDocument::kind::null) return out;
  if (document.type() != jsonDocument::kind::array) {
    return fail("json: cannot unmarshal " + std::string(orderedRecordReader::describe(document)) +
                " into Go value of type []clipboardEntry");
  }
  out.reserve(document.size());
  std::optional<error> firstError;
  document.forEach([&](const jsonDocument::value& item) {
    clipboardEntry& entry = out.emplace_back();
    orderedRecordReader reader("clipboardEntry");
    reader.field("id", entry.id)
        .field("text", entry.text)
        .field("createdAt", entry.createdAt)
        .field("expiresAt", entry.expiresAt)
        .field("bootId", entry.bootID)
        .field("pinned", entry.pinned);
    // A bad item does not stop the loop; the remaining items are still read, and the first error
    // then refuses the whole array.
    if (auto decoded = reader.decode(item); !decoded && !firstError) firstError = decoded.error();
  });
  if (firstError) return fail(std::move(*firstError));
  return out;
}

// Blank (empty or only white space) gives nullopt; otherwise the text cut to its first 4096
// code points.
std::optional<std::string> normalizedText(std::string_view text) {
  // Trimming only decides whether the text is blank. What is kept retains its surrounding white
  // space.
  if (trimSpace(text).empty()) return std::nullopt;
  if (runeCount(text) <= maxClipboardTextRunes) return std::string(text);
  std::u32string runes = toRunes(text);
  runes.resize(maxClipboardTextRunes);
  std::string cut = fromRunes(runes);
  cleanse(runes.data(), runes.size() * sizeof(char32_t));
  return cut;
}

}  // namespace

result<std::string> clipboardEntriesJSON(const std::vector<clipboardEntry>& entries) {
  // An empty list is written as null here, while saveLocked() hands the codec an empty array.
  if (entries.empty()) return std::string("null");
  nlohmann::ordered_json document = entriesJSON(entries);
  auto encoded = goJSON(document);
  wipeJSON(document);
  return encoded;
}

std::string readBootID(const std::string& path) {
  auto data = readFile(path);
  // An unreadable file gives an empty ID instead of an error.
  if (!data) return {};
  return std::string(trimSpace(*data));
}

clipboardSources systemClipboardSources() {
  return {[] { return std::chrono::system_clock::now(); }, [] { return readBootID(); }};
}

// The file is opened with this->path because the plain name means the parameter, which has already
// been moved from.
clipboardStore::clipboardStore(std::string path, secureFileCodec& codec, clipboardSources sources)
    : path(std::move(path)),
      codec(codec),
      clock(std::move(sources.now)),
      bootID(sources.bootID()),
      file(this->path, "clipboard history", codec) {
  const std::lock_guard lock(mu);
  file.loadAtStart([this](std::string_view plain) { return installLocked(plain); });
  if (purgeLocked(nowSecondsLocked())) {
    // A failed save is only logged, so construction still succeeds with the purged list in memory.
    if (auto saved = saveLocked(); !saved) logf("could not purge clipboard history: {}", saved.error().message());
  }
}

result<void> clipboardStore::installLocked(std::string_view plain) {
  auto document = parseJSONDocument(plain);
  if (!document) return fail(document.error());
  auto decoded = decodeEntries(document->root());
  // Wiped before the result is checked, so that the parsed text is cleared on the error path as
  // well.
  document->wipe();
  if (!decoded) return fail(decoded.error());
  // Replaced only once everything has decoded; a refused document leaves the earlier entries in
  // place.
  entries = std::move(*decoded);
  return {};
}

result<void> clipboardStore::reload() {
  const std::lock_guard lock(mu);
  return file.load([this](std::string_view plain) { return installLocked(plain); });
}

void clipboardStore::catchUpLocked() {
  file.catchUp([this](std::string_view plain) { return installLocked(plain); });
}

bool clipboardStore::fileLoaded() const {
  const std::lock_guard lock(mu);
  return file.current();
}

result<void> clipboardStore::persist() {
  const std::lock_guard lock(mu);
  catchUpLocked();
  return saveLocked();
}

result<void> clipboardStore::saveLocked() const {
  // Checked before the document is built, so a file that may not be written is left untouched and
  // the caller gets the reason.
  if (auto writable = file.writable(); !writable) return writable;
  nlohmann::ordered_json document = entriesJSON(entries);
  auto written = codec.writeJSON(path, document);
  wipeJSON(document);
  return written;
}

int64_t clipboardStore::nowSecondsLocked() const {
  // Rounds down to whole seconds: 100.9 s counts as 100.
  return std::chrono::floor<std::chrono::seconds>(clock().time_since_epoch()).count();
}

bool clipboardStore::purgeLocked(int64_t nowSeconds) {
  const auto expired = [&](const clipboardEntry& entry) {
    if (entry.pinned) return false;
    // An entry is gone in the very second it expires: at 100, an expiry of 100 is dropped and 101
    // stays. A recorded boot ID that differs from the current one drops the entry whatever the
    // time.
    return (entry.expiresAt > 0 && entry.expiresAt <= nowSeconds) || (!entry.bootID.empty() && entry.bootID != bootID);
  };
  return std::erase_if(entries, expired) > 0;
}

// Sets one kind of limit and clears the other. A negative lifetime ties the entry to the current
// boot; any other, 0 included, is clamped to the allowed range and counted from nowSeconds.
void clipboardStore::applyLifetimeLocked(clipboardEntry& entry, int64_t nowSeconds, int64_t lifetimeSeconds) const {
  if (lifetimeSeconds < 0) {
    entry.expiresAt = 0;
    entry.bootID = bootID;
  } else {
    entry.expiresAt = nowSeconds + std::clamp(lifetimeSeconds, minClipboardLifetime, maxClipboardLifetime);
    entry.bootID.clear();
  }
}

result<bool> clipboardStore::record(std::string_view text, int64_t lifetimeSeconds) {
  auto normalized = normalizedText(text);
  if (!normalized) return false;

  const std::lock_guard lock(mu);
  catchUpLocked();
  // One clock reading serves the ID, the creation time and the expiry, so they cannot disagree.
  const auto now = clock();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  purgeLocked(nowSeconds);

  for (const auto& entry : entries) {
    // A pinned copy of the same text stays as it is, and nothing new is recorded.
    if (entry.pinned && entry.text == *normalized) {
      cleanse(*normalized);
      return false;
    }
  }
  // Copying a text again moves it to the front with a new ID and lifetime. This has to run before
  // the text is moved into the new entry below.
  std::erase_if(entries, [&](const clipboardEntry& entry) { return entry.text == *normalized; });

  clipboardEntry added;
  // The ID is the time in nanoseconds as lower-case hexadecimal, so 255 would give "ff".
  added.id = fmt::format("{:x}", nanos);
  added.text = std::move(*normalized);
  added.createdAt = nowSeconds;
  applyLifetimeLocked(added, nowSeconds, lifetimeSeconds);
  entries.insert(entries.begin(), std::move(added));

  if (entries.size() > maxClipboardEntries) {
    size_t kept = 0;
    std::erase_if(entries, [&](const clipboardEntry& entry) {
      // Pinned entries count towards the limit but are never dropped by it. With a limit of 3 and
      // the order N, A, B, C, P, where only P is pinned, N, A and B fill the limit, C goes and P
      // stays, leaving four.
      if (kept < maxClipboardEntries || entry.pinned) {
        ++kept;
        return false;
      }
      return true;
    });
  }

  // The entry is already in memory at this point, so an error means that it was not written, not
  // that it was not recorded.
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

result<std::vector<clipboardEntry>> clipboardStore::list() {
  const std::lock_guard lock(mu);
  catchUpLocked();
  const bool dropped = purgeLocked(nowSecondsLocked());
  std::vector<clipboardEntry> copy = entries;
  // Only the copy is sorted, pinned first and then newest first. The stable sort keeps entries
  // created in the same second in their stored order.
  std::stable_sort(copy.begin(), copy.end(), [](const clipboardEntry& a, const clipboardEntry& b) {
    if (a.pinned != b.pinned) return a.pinned;
    return a.createdAt > b.createdAt;
  });
  // Listing writes the file only when the purge removed something.
  if (dropped) {
    if (auto saved = saveLocked(); !saved) return fail(saved.error());
  }
  return copy;
}

result<bool> clipboardStore::setPinned(std::string_view id, bool pinned, int64_t lifetimeSeconds) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  const int64_t nowSeconds = nowSecondsLocked();
  purgeLocked(nowSeconds);
  // Searched after the purge, so pinning cannot bring back an entry that has just expired; its ID
  // is reported as not found.
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const clipboardEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  it->pinned = pinned;
  if (pinned) {
    it->expiresAt = 0;
    it->bootID.clear();
  } else {
    // Unpinning starts a new lifetime from now, not from when the entry was created.
    applyLifetimeLocked(*it, nowSeconds, lifetimeSeconds);
  }
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

result<bool> clipboardStore::remove(std::string_view id) {
  const std::lock_guard lock(mu);
  catchUpLocked();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const clipboardEntry& e) { return e.id == id; });
  if (it == entries.end()) return false;
  entries.erase(it);
  if (auto saved = saveLocked(); !saved) return fail(saved.error());
  return true;
}

result<void> clipboardStore::clear() {
  const std::lock_guard lock(mu);
  entries.clear();
  // A file that does not exist counts as removed. Any other failure returns before file.removed(),
  // so the file state is not told of a removal that did not happen.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  file.removed();
  return {};
}

// Drops the entries and marks the file as removed without deleting anything at the path itself,
// unlike clear().
void clipboardStore::forget() {
  const std::lock_guard lock(mu);
  entries.clear();
  file.removed();
}

}  // namespace qiro
