#pragma once

// The stored set of custom layouts: custom-layouts.json in the data directory, mirrored into a
// settings key after every change. Nothing is cached; every operation reads the file again,
// under one lock that serialises every read-modify-write and export.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "helper/base/error.h"
#include "helper/base/files.h"
#include "helper/layouts/custom_layout.h"

namespace qiro {

inline constexpr size_t customLayoutStorageLimit = 2097152;  // bytes of custom-layouts.json
inline constexpr size_t customLayoutCountLimit = 64;

class customLayoutStore {
 public:
  // Writes the collection's JSON text to the settings mirror (already a plain string; the
  // writer quotes it for the settings tool).
  using mirrorWriter = std::function<result<void>(std::string_view text)>;
  // Announces a new collection text after a successful change; called with the lock held.
  using changeListener = std::function<void(const std::string& text)>;

  // home may be empty (export then fails with the home directory lookup's error).
  customLayoutStore(std::string dataDirectory, std::string home, mirrorWriter mirror, changeListener changed);

  // The path of custom-layouts.json.
  std::string path() const;

  result<std::string> list();
  result<std::string> save(std::string_view layoutJson);
  result<std::string> remove(std::string_view id);
  // Writes the layout to a new exchange file below ~/Documents/QIRO-Keyboard/Layouts; returns its path.
  result<std::string> exportLayout(std::string_view id);
  // Reads an exchange file (absolute path or file: URI) and saves it as a new layout.
  result<std::string> import(std::string_view pathOrUri);

  // Operations below are public for tests; they expect the lock held where it matters.
  result<customLayoutCollection> read() const;
  result<std::string> persist(const customLayoutCollection& collection);

 private:
  result<std::string> saveLocked(std::string_view layoutJson);

  std::string dataDirectory_;
  std::string home_;
  mirrorWriter mirror_;
  changeListener changed_;
  std::mutex mu_;
};

// The file name stem of an export: control and reserved characters replaced, cut to 200 bytes,
// trimmed, "Keyboard layout" when empty, "Keyboard " before a reserved device name.
std::string customLayoutExportName(std::string_view name);

// A new export file, open for writing, and its full path.
struct customLayoutExportFile {
  fileDescriptor file;
  std::string path;
};

// Creates a new export file in folder for a layout named name: stem + ".qirolayout", else
// "%s_%d.qirolayout" with 2 up to 10,000; exclusive creation (a symlink counts as taken), mode 0600.
result<customLayoutExportFile> createCustomLayoutExport(const std::string& folder, std::string_view name);

// Atomically replaces path with bytes through writeFileAtomic: its fixed temporary path + ".new"
// is cleared before each write, so a write cut off by a crash leaves nothing behind for good.
result<void> writeLayoutFile(const std::string& path, std::string_view bytes);

}  // namespace qiro
