#include "helper/layouts/editor_launcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "helper/base/files.h"
#include "helper/base/process.h"

namespace qiro {

namespace {

constexpr std::string_view launcherRelativePath = ".local/share/applications/qiro-layout-editor-launcher.desktop";
constexpr std::string_view olderLauncherName = "qiro-layout-editor.desktop";
constexpr std::string_view markerLine = "X-QIRO-Layout-Editor=true";
constexpr std::string_view visibleLine = "NoDisplay=false";
constexpr size_t maxLauncherSize = 16384;
constexpr size_t eventBatchSize = 64 * 1024;

constexpr const char* readFailed = "Could not read the Layout Editor launcher";
constexpr const char* foreignEntry = "An existing custom launcher entry cannot be changed";
constexpr const char* migrateFailed = "Could not update the Layout Editor launcher";
constexpr const char* templateRefused = "Could not read the installed Layout Editor launcher";
constexpr const char* folderFailed = "Could not create the application directory";
constexpr const char* createFailed = "Could not create the Layout Editor launcher";
constexpr const char* saveFailed = "Could not save the Layout Editor launcher";
constexpr const char* hideFailed = "Could not hide the Layout Editor launcher";

std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The lines of text, split at each line feed. A line is whole when it runs from the start of the
// text or a line feed to the next line feed or the end of the text: the first line and a last
// line without a line feed count as lines too. The marker of a launcher file is stricter (a line
// feed on both sides), see hasMarker.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t countLine(std::string_view text, std::string_view line) {
  size_t count = 0;
  for (auto l : linesOf(text)) count += l == line ? 1 : 0;
  return count;
}

bool hasLine(std::string_view text, std::string_view line) { return countLine(text, line) > 0; }

// The marker between two line feeds, so never the first line nor a last line without its end.
bool hasMarker(std::string_view text) {
  std::string framed;
  framed.reserve(markerLine.size() + 2);
  framed.append("\n").append(markerLine).append("\n");
  return text.find(framed) != std::string_view::npos;
}

bool isVisible(const std::optional<std::string>& content) { return content && hasLine(*content, visibleLine); }

// The packaged template, checked so that a launcher written from it is ours and can be read,
// shown and hidden again later: the marker between line feeds and the size limit of launcher
// files apply to it too, besides the lines the launcher relies on.
result<std::string> readLauncherTemplate(const std::string& templatePath) {
  const fileDescriptor fd(::open(templatePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(templateRefused);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxLauncherSize)) {
    return fail(templateRefused);
  }
  auto bytes = readUpTo(fd.get(), maxLauncherSize + 1, templatePath);
  if (!bytes || bytes->size() > maxLauncherSize) return fail(templateRefused);
  const std::string text = withoutCarriageReturns(*bytes);
  bool execLine = false;
  for (auto line : linesOf(text)) execLine = execLine || line.starts_with("Exec=");
  if (!hasMarker(text) || !hasLine(text, "Type=Link") || !hasLine(text, "URL=qiro-layout-editor://open") ||
      countLine(text, visibleLine) != 1 || execLine) {
    return fail(templateRefused);
  }
  return bytes;
}

// Copies the template to path through a temporary file in the same folder.
result<void> writeLauncher(const std::string& bytes, const std::string& path) {
  const std::string folder = dirName(path);
  if (!makeDirectories(folder, 0755)) return fail(folderFailed);
  std::string temporary = folder + "/.qiro-launcher-XXXXXX";
  const int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (raw < 0) return fail(createFailed);
  fileDescriptor fd(raw);
  // The service's umask would leave the entry unreadable to the application grid.
  bool saved = ::fchmod(fd.get(), 0644) == 0;
  for (size_t written = 0; saved && written < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    saved = n > 0;
    if (saved) written += static_cast<size_t>(n);
  }
  saved = saved && ::fsync(fd.get()) == 0;
  saved = fd.close() == 0 && saved;
  saved = saved && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!saved) {
    ::unlink(temporary.c_str());
    return fail(saveFailed);
  }
  return {};
}

}  // namespace

result<std::string> layoutEditorLauncherPath(const std::string& home) {
  if (home.empty() || home[0] != '/') return fail("Could not find the application directory");
  return joinPath(home, launcherRelativePath);
}

result<std::optional<std::string>> readLayoutEditorLauncher(const std::string& path) {
  const fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(readFailed);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(maxLauncherSize)) {
    return fail(readFailed);
  }
  auto bytes = readUpTo(fd.get(), maxLauncherSize + 1, path);
  if (!bytes || bytes->size() > maxLauncherSize) return fail(foreignEntry);
  std::string content = withoutCarriageReturns(*bytes);
  if (!hasMarker(content)) return fail(foreignEntry);
  return std::optional<std::string>(std::move(content));
}

result<void> migrateLayoutEditorLauncher(const std::string& path) {
  const std::string older = joinPath(dirName(path), olderLauncherName);
  auto olderContent = readLayoutEditorLauncher(older);
  if (!olderContent || !*olderContent) return {};
  auto current = readLayoutEditorLauncher(path);
  if (!current) return fail(current.error());
  if (!*current) {
    // No replacement: an entry that appeared since the read above stays as it is.
    if (::renameat2(AT_FDCWD, older.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the flag: the plain rename, as checked a moment ago.
      if (::rename(older.c_str(), path.c_str()) == 0) return {};
      return fail(migrateFailed);
    }
    if (errno != EEXIST) return fail(migrateFailed);
  }
  if (::unlink(older.c_str()) != 0 && errno != ENOENT) return fail(migrateFailed);
  return {};
}

result<void> setLayoutEditorLauncher(const std::string& templatePath, const std::string& path, bool visible) {
  // A foreign entry (no marker) stops here, before anything is touched.
  if (auto current = readLayoutEditorLauncher(path); !current) return fail(current.error());
  if (!visible) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(hideFailed);
    return {};
  }
  auto bytes = readLauncherTemplate(templatePath);
  if (!bytes) return fail(bytes.error());
  return writeLauncher(*bytes, path);
}

result<void> upgradeLayoutEditorLauncher(const std::string& templatePath, const std::string& path) {
  if (auto migrated = migrateLayoutEditorLauncher(path); !migrated) return migrated;
  auto content = readLayoutEditorLauncher(path);
  if (!content) return fail(content.error());
  if (*content && !hasLine(**content, "Type=Link")) {
    return setLayoutEditorLauncher(templatePath, path, isVisible(*content));
  }
  return {};
}

result<void> removeLayoutEditorLaunchers(const std::string& path) {
  for (const std::string& entry : {joinPath(dirName(path), olderLauncherName), path}) {
    auto content = readLayoutEditorLauncher(entry);
    if (!content || !*content) continue;  // not ours, or not there
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return fail(hideFailed);
  }
  return {};
}

result<void> openLayoutEditor(const std::string& invokerPath, const std::string& editorPath) {
  processSpec command;
  command.path = invokerPath;
  command.args = {"--type=silica-qt5", "--single-instance", editorPath};
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  if (!startDetached(command)) return fail("Could not open the layout editor");
  return {};
}

// known: the visibility the watch last reported or setVisible last made; unset before a watch.
struct layoutEditorLauncherState {
  std::mutex mu;
  std::optional<bool> known;
};

layoutEditorLauncher::layoutEditorLauncher(std::string home, std::string templatePath)
    : home_(std::move(home)),
      templatePath_(std::move(templatePath)),
      state_(std::make_shared<layoutEditorLauncherState>()) {}

result<bool> layoutEditorLauncher::visible() {
  std::lock_guard lock(state_->mu);
  auto path = layoutEditorLauncherPath(home_);
  if (!path) return fail(path.error());
  if (auto migrated = migrateLayoutEditorLauncher(*path); !migrated) return fail(migrated.error());
  auto content = readLayoutEditorLauncher(*path);
  if (!content) return fail(content.error());
  return isVisible(*content);
}

result<bool> layoutEditorLauncher::setVisible(bool visible) {
  std::lock_guard lock(state_->mu);
  auto path = layoutEditorLauncherPath(home_);
  if (!path) return fail(path.error());
  if (auto migrated = migrateLayoutEditorLauncher(*path); !migrated) return fail(migrated.error());
  if (auto set = setLayoutEditorLauncher(templatePath_, *path, visible); !set) return fail(set.error());
  // Announced by the caller: the watch must not report this state again.
  state_->known = visible;
  return visible;
}

result<void> layoutEditorLauncher::upgrade() {
  std::lock_guard lock(state_->mu);
  auto path = layoutEditorLauncherPath(home_);
  if (!path) return fail(path.error());
  return upgradeLayoutEditorLauncher(templatePath_, *path);
}

result<void> layoutEditorLauncher::remove() {
  std::lock_guard lock(state_->mu);
  auto path = layoutEditorLauncherPath(home_);
  if (!path) return fail(path.error());
  return removeLayoutEditorLaunchers(*path);
}

namespace {

// The watch's view: a launcher that cannot be read counts as hidden.
bool readVisible(const std::string& path) {
  auto content = readLayoutEditorLauncher(path);
  return content && isVisible(*content);
}

// The folder watch: one thread reads the inotify descriptor until an eventfd wakes it to end.
class folderWatch final : public layoutEditorLauncherWatch {
 public:
  folderWatch(fileDescriptor inotify, fileDescriptor wake, std::string path, std::function<void(bool)> callback,
              std::shared_ptr<layoutEditorLauncherState> state)
      : inotify_(std::move(inotify)),
        wake_(std::move(wake)),
        path_(std::move(path)),
        callback_(std::move(callback)),
        state_(std::move(state)) {}
  folderWatch(const folderWatch&) = delete;
  folderWatch& operator=(const folderWatch&) = delete;
  ~folderWatch() override { close(); }

  void start() { thread_ = std::thread([this] { run(); }); }

  void close() override {
    std::lock_guard lock(closeMu_);
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    std::vector<char> batch(eventBatchSize);
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if ((fds[0].revents & POLLIN) == 0) return;
      const ssize_t n = ::read(inotify_.get(), batch.data(), batch.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      // Which entries changed does not matter: the visibility is worked out afresh.
      std::lock_guard lock(state_->mu);
      const bool visible = readVisible(path_);
      if (state_->known != visible) {
        state_->known = visible;
        callback_(visible);
      }
    }
  }

  fileDescriptor inotify_;
  fileDescriptor wake_;
  std::string path_;
  std::function<void(bool)> callback_;
  std::shared_ptr<layoutEditorLauncherState> state_;
  std::mutex closeMu_;
  std::thread thread_;
};

}  // namespace

result<std::unique_ptr<layoutEditorLauncherWatch>> layoutEditorLauncher::watch(
    std::function<void(bool visible)> callback) {
  auto path = layoutEditorLauncherPath(home_);
  if (!path) return fail(path.error());
  const std::string folder = dirName(*path);
  if (auto made = makeDirectories(folder, 0755); !made) return fail(made.error());
  fileDescriptor inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return fail("inotify_init1: " + errnoText(errno));
  const uint32_t events = IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
  if (::inotify_add_watch(inotify.get(), folder.c_str(), events) < 0) {
    return fail(pathError("inotify_add_watch", folder, errno));
  }
  fileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail("eventfd: " + errnoText(errno));
  {
    std::lock_guard lock(state_->mu);
    state_->known = readVisible(*path);
  }
  auto watch = std::make_unique<folderWatch>(std::move(inotify), std::move(wake), *path, std::move(callback), state_);
  try {
    watch->start();
  } catch (const std::system_error& e) {
    return fail(std::string("start the launcher watch: ") + e.what());
  }
  return watch;
}

}  // namespace qiro
