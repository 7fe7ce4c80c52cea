/*
 * Keeps the user's layouts in one JSON file and moves single layouts in and out as exchange files.
 * A change takes mu_, loads and checks the whole stored set, edits that copy in memory and hands
 * it to persist, which writes the file, then the mirror, then tells the listener. Each change
 * returns the JSON of the complete new set. Export strips the identifier and writes to a freshly
 * created file; import goes back through save, so an imported layout meets the same checks as an
 * edited one.
 */
#include "helper/layouts/custom_layout_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "helper/base/crypto.h"
#include "helper/base/hex.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/utf8.h"

namespace qiro {

namespace {

constexpr std::string_view storageFileName = "custom-layouts.json";
constexpr std::string_view exportExtension = ".qirolayout";
// Applied before any prefix, number or extension is added. The longest result is 200 + 9
// ("Keyboard ") + 6 ("_10000") + 11 (".qirolayout") = 226 bytes, under the usual 255-byte file
// name limit.
constexpr size_t exportNameBytes = 200;
constexpr int maxExportAttempts = 10000;

// Looks at the part before the first dot, ignoring case: "con.old" and "com1" are reserved, while
// "com0" and "com10" are not.
bool reservedDeviceName(std::string_view name) {
  const std::string upper = goToUpper(name.substr(0, name.find('.')));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Returns a view into s, so s must outlive the result. Text made up of nothing but the cut
// characters gives an empty view.
std::string_view trimExportName(std::string_view s) {
  constexpr std::string_view cut = " .-";
  const size_t first = s.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cut) - first + 1);
}

}  // namespace

// Turns a layout name into a file name stem: replace forbidden characters, shorten by whole code
// points, trim, then handle empty and reserved results. "a/b." becomes "a-b" and "con" becomes
// "Keyboard con".
std::string customLayoutExportName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const decodedRune d = decodeRune(name);
    const char32_t r = d.rune;
    // The r < 0x80 test must come before the cast: U+012F cut down to one byte would be 0x2F and
    // be mistaken for a slash.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r < 0x80 && std::string_view("<>:\"/\\|?*").find(
                                                                    static_cast<char>(r)) != std::string_view::npos)) {
      out += '-';
    } else {
      appendRune(out, r);  // an invalid byte becomes U+FFFD
    }
    name.remove_prefix(d.size);
  }
  while (out.size() > exportNameBytes) out.resize(out.size() - decodeLastRune(out).size);
  // Trimmed after shortening, since the cut can leave a space, dot or dash at the end.
  std::string stem(trimExportName(out));
  if (stem.empty()) stem = "Keyboard layout";
  if (reservedDeviceName(stem)) stem = "Keyboard " + stem;
  return stem;
}

// Tries "Name.qirolayout", then "Name_2.qirolayout" and so on. O_EXCL makes the existence check
// and the creation one step, so an existing file is not overwritten even if it appears in between.
result<customLayoutExportFile> createCustomLayoutExport(const std::string& folder, std::string_view name) {
  const std::string stem = customLayoutExportName(name);
  for (int i = 1; i <= maxExportAttempts; ++i) {
    std::string fileName = stem;
    if (i > 1) fileName += "_" + std::to_string(i);
    fileName += exportExtension;
    std::string path = joinPath(folder, fileName);
    fileDescriptor fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) return customLayoutExportFile{std::move(fd), std::move(path)};
    // Only a taken name is worth another number; a missing folder or denied access would fail the
    // same way each time.
    if (errno != EEXIST) return fail(pathError("open", path, errno));
  }
  return fail("Could not create a unique layout export filename");
}

result<void> writeLayoutFile(const std::string& path, std::string_view bytes) {
  return writeFileAtomic(path, bytes, 0600);
}

customLayoutStore::customLayoutStore(std::string dataDirectory, std::string home, mirrorWriter mirror,
                                     changeListener changed)
    : dataDirectory_(std::move(dataDirectory)),
      home_(std::move(home)),
      mirror_(std::move(mirror)),
      changed_(std::move(changed)) {}

std::string customLayoutStore::path() const { return joinPath(dataDirectory_, storageFileName); }

// Callers in this code hold mu_. One invalid layout or repeated identifier fails the whole read,
// and persist then refuses to write over the file.
result<customLayoutCollection> customLayoutStore::read() const {
  const std::string file = path();
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    // No file yet means nothing has been saved, which is an empty set and not an error.
    if (errno == ENOENT) return customLayoutCollection{};
    return fail("Could not read custom layouts");
  }
  // lstat does not follow links, so a symbolic link fails the regular file test too.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > customLayoutStorageLimit) {
    return fail("Could not read custom layouts");
  }
  // Opened without following a link put there since the look-up, and read no further than the cap.
  fileDescriptor fd(openRetry(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  // The extra byte tells a file of exactly the limit from one that has grown past it since lstat.
  auto content = readUpTo(fd.get(), customLayoutStorageLimit + 1, file);
  if (!content) return fail(content.error());
  if (content->size() > customLayoutStorageLimit) return fail("Could not read custom layouts");
  auto collection = decodeCustomLayoutCollection(*content);
  if (!collection || collection->version != 1 || collection->layouts.size() > customLayoutCountLimit) {
    return fail("Custom layout storage is invalid");
  }
  std::set<std::string> ids;
  for (customLayout& layout : collection->layouts) {
    if (auto ok = validateCustomLayout(layout, true); !ok) return fail(ok.error());
    if (!ids.insert(layout.id).second) return fail("Duplicate layout identifier");
  }
  return std::move(*collection);
}

// Expects mu_ to be held. The size is checked before anything is written, so a set that is too
// large leaves the stored file as it was.
result<std::string> customLayoutStore::persist(const customLayoutCollection& collection) {
  auto text = encodeCustomLayoutCollection(collection);
  if (!text || text->size() > customLayoutStorageLimit) return fail("Custom layout storage is full");
  // Read before the write so a failed mirror can be undone. If no file existed, this is an empty
  // set, and the undo writes that instead of deleting the file.
  auto previous = read();
  if (!previous) return fail(previous.error());
  const std::string file = path();
  if (auto written = writeLayoutFile(file, *text); !written) return fail(written.error());
  auto mirrored = mirror_ ? mirror_(*text) : result<void>();
  if (!mirrored) {
    // The settings key still holds the old set: put the file back in step with it.
    if (auto old = encodeCustomLayoutCollection(*previous)) (void)writeLayoutFile(file, *old);
    return fail("Could not update keyboard layouts");
  }
  // Runs with mu_ still held; the listener is given the text, so it need not call list(), which
  // locks mu_ again.
  if (changed_) changed_(*text);
  return std::move(*text);
}

result<std::string> customLayoutStore::list() {
  std::lock_guard lock(mu_);
  auto collection = read();
  if (!collection) return fail(collection.error());
  return encodeCustomLayoutCollection(*collection);
}

result<std::string> customLayoutStore::save(std::string_view layoutJson) {
  std::lock_guard lock(mu_);
  return saveLocked(layoutJson);
}

// An empty identifier adds a layout; any other must match a stored one, which is replaced in its
// place.
result<std::string> customLayoutStore::saveLocked(std::string_view layoutJson) {
  auto layout = decodeCustomLayout(layoutJson);
  if (!layout) return fail(layout.error());
  auto collection = read();
  if (!collection) return fail(collection.error());
  std::vector<customLayout>& layouts = collection->layouts;
  if (!layout->id.empty()) {
    const auto it = std::find_if(layouts.begin(), layouts.end(),
                                 [&](const customLayout& stored) { return stored.id == layout->id; });
    if (it == layouts.end()) return fail("This layout no longer exists; save a new copy");
    *it = std::move(*layout);
  } else {
    // Checked only when adding, so a full set of 64 can still be edited.
    if (layouts.size() >= customLayoutCountLimit) return fail("Up to 64 custom layouts can be saved");
    // 16 random bytes give the 32 hex digits a stored identifier needs.
    auto random = randomBytes(16);
    if (!random) return fail(random.error());
    layout->id = "custom-" + hexEncode(*random);
    layouts.push_back(std::move(*layout));
  }
  return persist(*collection);
}

result<std::string> customLayoutStore::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto collection = read();
  if (!collection) return fail(collection.error());
  std::vector<customLayout>& layouts = collection->layouts;
  const auto it =
      std::find_if(layouts.begin(), layouts.end(), [&](const customLayout& stored) { return stored.id == id; });
  if (it == layouts.end()) return fail("Layout not found");
  layouts.erase(it);
  return persist(*collection);
}

result<std::string> customLayoutStore::exportLayout(std::string_view id) {
  std::lock_guard lock(mu_);
  auto collection = read();
  if (!collection) return fail(collection.error());
  const auto& layouts = collection->layouts;
  const auto it =
      std::find_if(layouts.begin(), layouts.end(), [&](const customLayout& stored) { return stored.id == id; });
  if (it == layouts.end()) return fail("Layout not found");
  customLayout layout = *it;
  layout.id.clear();
  auto text = encodeCustomLayout(layout, true);
  if (!text) return fail(text.error());

  if (home_.empty()) return fail("$HOME is not defined");
  const std::string folder = joinPath(home_, "Documents", "QIRO-Keyboard", "Layouts");
  if (auto made = makeDirectories(folder, 0700); !made) return fail(made.error());
  auto created = createCustomLayoutExport(folder, layout.name);
  if (!created) return fail(created.error());
  const std::string& file = created->path;
  // The error argument is built before the body runs, so errno is captured before unlink can
  // change it.
  auto failed = [&file](error e) {
    ::unlink(file.c_str());
    return fail(std::move(e));
  };
  if (int err = writeAllTo(created->file.get(), *text); err != 0) return failed(pathError("write", file, err));
  if (::fsync(created->file.get()) != 0) return failed(pathError("sync", file, errno));
  // Closed explicitly because a late write error can surface here.
  if (int err = created->file.close(); err != 0) return failed(pathError("close", file, err));
  flushParentDirectory(file, "creation");
  return file;
}

// Takes an absolute path or a file URL. No lock is held while the file is read; save takes mu_
// itself.
result<std::string> customLayoutStore::import(std::string_view pathOrUri) {
  std::string file(pathOrUri);
  if (!pathOrUri.starts_with('/')) {
    auto uri = parseURL(pathOrUri);
    if (!uri || uri->scheme != "file" || (!uri->host.empty() && uri->host != "localhost")) {
      return fail("Select a local layout file");
    }
    file = uri->path;
  }
  const size_t slash = file.rfind('/');
  // In "/a.b/file" the last dot belongs to the folder, which the dot < slash test below catches.
  const size_t dot = file.rfind('.');
  // A NUL decoded from a URL would end the name the system opens before the extension checked here.
  if (!file.starts_with('/') || file.find('\0') != std::string::npos || dot == std::string::npos || dot < slash ||
      !equalFold(std::string_view(file).substr(dot), exportExtension)) {
    return fail("Select a .qirolayout file");
  }

  // O_NONBLOCK keeps a named pipe from stalling the open before the regular file test.
  fileDescriptor fd(openRetry(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", file, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return fail("Select a regular layout file");
  // One byte over the limit lets decodeCustomLayout see that the document is too large.
  auto content = readUpTo(fd.get(), customLayoutFileLimit + 1, file);
  if (!content) return fail(content.error());
  fd.close();

  auto layout = decodeCustomLayout(*content);
  if (!layout) return fail(layout.error());
  // Without an identifier, save adds a new layout and cannot replace a stored one.
  layout->id.clear();
  auto text = encodeCustomLayout(*layout);
  if (!text) return fail(text.error());
  return save(*text);
}

}  // namespace qiro
