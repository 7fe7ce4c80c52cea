// Content pack install benchmark: installs a large pack over HTTP from a server on 127.0.0.1 and
// prints the throughput and how far the service's resident memory rose above its idle figure
// while it downloaded, verified and unpacked the pack. Streaming keeps that rise small whatever
// the pack's size; the target is below 40 MB.
//
//   content_install [--mib 256] [--pack raw|tar|both]
//
// The packs are made of pseudo-random bytes (incompressible): "raw" is a raw-file pack of that
// size, "tar" a gzip-compressed tar holding one file of that size (gzip level 1, about as large
// as the file). Default: both, one after the other in the same service. The bench serves them
// itself, writes a manifest for them and starts its own bus and service (like the whole-service
// tests) with QIRO_CONTENT_MANIFEST, QIRO_CONTENT_ROOT, QIRO_CONTENT_BASE_URL and
// QIRO_ALLOW_INSECURE_CONTENT=1. Peak memory is the service's VmHWM from /proc/<pid>/status, reset
// before each install through /proc/<pid>/clear_refs when allowed (else it includes start-up).
// Exit status 1 when an install fails or a peak exceeds the target.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "helper/base/crypto.h"
#include "helper/base/hex.h"
#include "tests/support/service_harness.h"

namespace {

using namespace qiro::bench;
using clock_type = std::chrono::steady_clock;

// Decimal megabytes, matching the division by 1e6 in installOne.
constexpr double targetMb = 40;

// Pseudo-random bytes (splitmix64): fast enough that generating the pack costs little.
class randomBytesSource {
 public:
  // Writes whole 8-byte words only: a 20-byte buffer gets bytes 0 to 15 and keeps its last four.
  // The callers' buffers are chunkBytes long, a multiple of 8, so they are filled completely.
  void fill(std::vector<char>& buffer) {
    for (size_t i = 0; i + 8 <= buffer.size(); i += 8) {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(buffer.data() + i, &z, 8);
    }
  }

 private:
  // The fixed start value makes each run produce the same bytes. The state carries on from one
  // fill to the next, so successive chunks differ and a compressor finds no repeats.
  std::uint64_t state_ = 0x5eed;
};

// Work unit for generating and hashing, which keeps the bench's own memory small whatever the pack
// size. Must stay a multiple of 8 for randomBytesSource::fill.
constexpr size_t chunkBytes = 1 << 20;

void writeRandomFile(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  randomBytesSource source;
  std::vector<char> buffer(chunkBytes);
  // The last chunk is cut to what remains: for 2.5 MiB the loop writes 1, 1 and 0.5 MiB.
  for (std::uint64_t done = 0; done < bytes; done += chunkBytes) {
    source.fill(buffer);
    out.write(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunkBytes, bytes - done)));
  }
  // Stream errors stick, so this one test after the flush also catches a failed open or an earlier
  // failed write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A gzip-compressed tar with the directory `top`/ and the file `top`/blob.bin of `bytes` bytes.
void writeRandomTar(const std::string& path, const std::string& top, std::uint64_t bytes) {
  archive* writer = archive_write_new();
  // libarchive's codes are negative and grow worse downwards, so warnings pass and only failed or
  // fatal results throw. The error text is copied first because it belongs to the writer, which is
  // freed here.
  auto check = [&](int rc, const char* what) {
    if (rc < ARCHIVE_WARN) {
      const std::string text = std::string(what) + ": " + archive_error_string(writer);
      archive_write_free(writer);
      throw std::runtime_error(text);
    }
  };
  check(archive_write_set_format_pax_restricted(writer), "tar format");
  check(archive_write_add_filter_gzip(writer), "gzip filter");
  check(archive_write_set_options(writer, "gzip:compression-level=1"), "gzip level");
  check(archive_write_open_filename(writer, path.c_str()), "open");
  // The directory comes first and the file last, because the data written after the loop goes to
  // the entry whose header was written most recently.
  for (const bool directory : {true, false}) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, directory ? (top + "/").c_str() : (top + "/blob.bin").c_str());
    archive_entry_set_filetype(entry, directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, directory ? 0755 : 0644);
    archive_entry_set_size(entry, directory ? 0 : static_cast<la_int64_t>(bytes));
    // The result is kept so that the entry can be freed before check, which may throw.
    const int rc = archive_write_header(writer, entry);
    archive_entry_free(entry);
    check(rc, "header");
  }
  randomBytesSource source;
  std::vector<char> buffer(chunkBytes);
  for (std::uint64_t done = 0; done < bytes; done += chunkBytes) {
    source.fill(buffer);
    const auto size = static_cast<size_t>(std::min<std::uint64_t>(chunkBytes, bytes - done));
    // A short write counts as fatal too, since the header has already promised the full size.
    if (archive_write_data(writer, buffer.data(), size) != static_cast<la_ssize_t>(size)) check(ARCHIVE_FATAL, "data");
  }
  // Closing writes the end of the tar and of the gzip stream, so the file is complete, and can be
  // hashed, only after this.
  check(archive_write_close(writer), "close");
  archive_write_free(writer);
}

// Returns the digest and sets `size` to the number of bytes hashed, both from the same pass, so
// the manifest's checksum and download size describe the same content.
std::string fileSha256Hex(const std::string& path, std::uint64_t& size) {
  std::ifstream in(path, std::ios::binary);
  qiro::sha256Hasher hasher;
  std::vector<char> buffer(chunkBytes);
  size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells how many bytes arrived, and they must be hashed as well.
    const auto got = static_cast<size_t>(in.gcount());
    hasher.update(std::string_view(buffer.data(), got));
    size += got;
  }
  return qiro::hexEncode(hasher.finish());
}

// Serves the plain files of one directory over HTTP/1.1 on 127.0.0.1, one connection at a time:
// 200 with the file through sendfile, or 404.
class fileServer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, when the socket is already listening and all it uses is set.
  explicit fileServer(std::string directory) : directory_(std::move(directory)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~fileServer() {
    // Set before the shutdown, which wakes a blocked accept. An answer in progress is finished
    // first, as the loop looks at the flag only between connections.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the listener is closed, so the thread cannot call accept on a descriptor
    // number that has been reused.
    thread_.join();
    ::close(listener_);
  }
  // The serving thread holds this object's address, and the object owns the listening socket, so
  // neither may be duplicated.
  fileServer(const fileServer&) = delete;
  fileServer& operator=(const fileServer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // These two concern a single interrupted wait or a client that gave up early, so serving
        // goes on. Other errors, including the one a shut-down listener gives, end the thread.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Answered on this same thread; further clients wait in the listen backlog until this one is
      // done.
      answer(connection);
      ::close(connection);
    }
  }

  // send may take only part of the text, so the loop continues from where it stopped. MSG_NOSIGNAL
  // turns a vanished client into a false return instead of a SIGPIPE.
  static bool sendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void answer(int connection) {
    std::string request;
    char buffer[4096];
    // The headers may arrive in several pieces, so reading goes on until the blank line. The size
    // is checked before each recv, so a request can pass 16384 by less than one buffer before the
    // loop stops.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string name;
    // For "GET /bench-raw.bin HTTP/1.1" the space is found at 18, so 13 characters from position 5
    // give "bench-raw.bin". Other methods leave the name empty and end in a 404.
    if (request.starts_with("GET /")) name = request.substr(5, request.find(' ', 5) - 5);
    // Only plain names directly in the served directory are opened: an empty name, one with a
    // slash or one with a leading dot, ".." included, counts as not found.
    const int file = name.empty() || name.find('/') != std::string::npos || name.starts_with(".")
                         ? -1
                         : ::open((directory_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    // A directory can be opened for reading too, so the type is checked as well. The open test
    // comes first, because fstat needs a valid descriptor.
    if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (file >= 0) ::close(file);
      sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n")) {
      off_t offset = 0;
      // sendfile advances `offset` itself and may send less than asked, hence the loop. It has no
      // counterpart to MSG_NOSIGNAL, so main ignores SIGPIPE and a lost client shows up here as an
      // error. The client then sees fewer bytes than Content-Length announced.
      while (offset < info.st_size) {
        if (::sendfile(connection, file, &offset, static_cast<size_t>(info.st_size - offset)) <= 0) break;
      }
    }
    ::close(file);
  }

  std::string directory_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the serving one.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A "Name:   1234 kB" figure of /proc/<pid>/status, in kB.
std::optional<long> statusFigure(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Including the colon makes the whole field name match. For "VmRSS:   1234 kB" parsing starts
    // at index 6, skips the blanks and stops at the unit, giving 1234.
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return std::nullopt;
}

// Sets the peak resident figure back to the current one; false when the kernel refuses.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // The text sits in the stream's buffer until here, so a refusal by the kernel shows only after
  // the flush.
  out.flush();
  return static_cast<bool>(out);
}

// One generated pack. `archive` is both its file name in the served directory and the name given
// in the manifest, so the two must agree for the download to be found.
struct pack {
  std::string id;
  std::string archive;
  bool raw = false;
  std::string path;
  // Size of the served file, which for a tar is the compressed size; installedBytes is the size
  // once unpacked.
  std::uint64_t downloadBytes = 0;
  std::uint64_t installedBytes = 0;
  std::string sha256;
};

nlohmann::json manifestItem(const pack& p) {
  nlohmann::json item = {{"id", p.id},
                         {"kind", "bench"},
                         {"name", p.id},
                         {"version", "1"},
                         {"archive", p.archive},
                         {"sha256", p.sha256},
                         {"downloadBytes", p.downloadBytes},
                         {"installedBytes", p.installedBytes},
                         {"paths", {p.path}}};
  if (p.raw) item["rawFile"] = true;
  return item;
}

// The status item of pack `id` in a ContentStatus reply; null when the call or the parse failed.
nlohmann::json statusOf(GDBusConnection* connection, const std::string& id, std::string& failure) {
  timedReply reply = timedCall(connection, "ContentStatus", nullptr, "(s)", true);
  if (!reply.ok) {
    failure = reply.failure;
    return nullptr;
  }
  const char* text = nullptr;
  g_variant_get(reply.body, "(&s)", &text);
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends in
  // the failure below. The text is borrowed from the reply, so the reply is released only after
  // parsing.
  nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
  g_variant_unref(reply.body);
  if (status.is_object() && status["items"].is_array()) {
    for (const auto& item : status["items"]) {
      if (item.value("id", "") == id) return item;
    }
  }
  failure = "ContentStatus does not list " + id;
  return nullptr;
}

// Installs one pack and prints its figures; false when the install failed or the peak is over
// the target.
bool installOne(GDBusConnection* connection, pid_t pid, const pack& p) {
  // Gives the service a moment to settle after its start or the previous install, so that the idle
  // figure is not taken in the middle of that work.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The peak is reset and the idle figure read before the install is asked for, so everything the
  // install adds falls between the two readings. On a refusal the run goes on, with the peak
  // marked as counted from start-up.
  const bool reset = resetPeak(pid);
  const std::optional<long> idleKb = statusFigure(pid, "VmRSS");

  const auto started = clock_type::now();
  // The reply only tells whether the install began; its end is found by polling the status below.
  timedReply reply = timedCall(connection, "InstallContent", g_variant_new("(s)", p.id.c_str()), "(b)", true);
  if (!reply.ok) {
    std::printf("%-10s InstallContent failed: %s\n", p.id.c_str(), reply.failure.c_str());
    return false;
  }
  gboolean startedInstall = FALSE;
  g_variant_get(reply.body, "(b)", &startedInstall);
  g_variant_unref(reply.body);
  if (!startedInstall) {
    std::printf("%-10s InstallContent answered false (already busy)\n", p.id.c_str());
    return false;
  }

  std::string state, message, failure;
  const auto limit = started + std::chrono::minutes(15);
  // When the time runs out, the last state seen is neither final one, so the check after the loop
  // reports it as a failure.
  while (clock_type::now() < limit) {
    const nlohmann::json item = statusOf(connection, p.id, failure);
    if (item.is_null()) {
      std::printf("%-10s %s\n", p.id.c_str(), failure.c_str());
      return false;
    }
    state = item.value("state", "");
    message = item.value("message", "");
    // Any other state means the work is still going on. Polling every 50 ms adds up to about that
    // much to the measured time.
    if (state == "installed" || state == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  // The kernel keeps the high-water mark, so one reading at the end still catches a peak in the
  // middle of the install.
  const std::optional<long> peakKb = statusFigure(pid, "VmHWM");
  if (state != "installed") {
    std::printf("%-10s ended \"%s\" after %.1f s: %s\n", p.id.c_str(), state.c_str(), seconds, message.c_str());
    return false;
  }
  std::printf("%-10s %8.1f MB in %6.2f s  %7.1f MB/s", p.id.c_str(), static_cast<double>(p.downloadBytes) / 1e6,
              seconds, static_cast<double>(p.downloadBytes) / 1e6 / seconds);
  // Without both figures the target cannot be judged, so the install counts as failed.
  if (!idleKb || !peakKb) {
    std::printf("  memory unreadable\n");
    return false;
  }
  // The kernel's kB are 1024 bytes: idle 20000 and peak 50000 give 30000 * 1024 / 1e6 = 30.72 MB.
  // The 40 MB target is thus reached at a rise of about 39063 kB.
  const double aboveMb = static_cast<double>(*peakKb - *idleKb) * 1024 / 1e6;
  std::printf("  idle %ld kB, peak %ld kB%s, %.1f MB above idle (target below %.0f MB)\n", *idleKb, *peakKb,
              reset ? "" : " (since start-up)", aboveMb, targetMb);
  return aboveMb < targetMb;
}

int usage() {
  std::fputs("Usage: content_install [--mib N] [--pack raw|tar|both]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 256;
  std::string which = "both";
  // Options come in pairs of flag and value, so a flag without a value ends in the usage text.
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--mib") {
      mib = std::atol(argv[i + 1]);
      // atol gives 0 for text that is no number, so the lower bound rejects that as well.
      if (mib < 1 || mib > 16384) return usage();
    } else if (arg == "--pack") {
      which = argv[i + 1];
      if (which != "raw" && which != "tar" && which != "both") return usage();
    } else {
      return usage();
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Mebibytes to bytes: 256 becomes 268435456, while the results are printed in decimal MB.
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;

  qiro::testing::serviceHarness harness;
  qiro::testing::tempDirectory scratch("qiro-content-bench");
  const std::string served = scratch.path() + "/served";
  std::filesystem::create_directories(served);

  std::vector<pack> packs;
  const auto generated = clock_type::now();
  if (which != "tar") {
    pack p;
    p.id = "bench-raw";
    p.archive = "bench-raw.bin";
    p.raw = true;
    p.path = "bench/raw.bin";
    writeRandomFile(served + "/" + p.archive, bytes);
    // Also fills in downloadBytes, which the next line copies: a raw file is installed at the size
    // it is downloaded.
    p.sha256 = fileSha256Hex(served + "/" + p.archive, p.downloadBytes);
    p.installedBytes = p.downloadBytes;
    packs.push_back(p);
  }
  if (which != "raw") {
    pack p;
    p.id = "bench-tar";
    p.archive = "bench-tar.tar.gz";
    p.path = "bench-tree";
    // The path doubles as the top directory inside the tar, so the manifest names the tree that
    // the archive really holds.
    writeRandomTar(served + "/" + p.archive, p.path, bytes);
    p.sha256 = fileSha256Hex(served + "/" + p.archive, p.downloadBytes);
    // The unpacked size without the directory entry; downloadBytes holds the compressed size.
    p.installedBytes = bytes;
    packs.push_back(p);
  }
  std::printf("packs generated in %.1f s\n",
              std::chrono::duration<double>(clock_type::now() - generated).count());

  // Created before the service, because the base URL below needs its port. Locals are destroyed in
  // reverse order, so the server also outlives the service object.
  fileServer server(served);
  nlohmann::json manifest = {{"formatVersion", 1}, {"contentVersion", "bench"}, {"items", nlohmann::json::array()}};
  for (const auto& p : packs) manifest["items"].push_back(manifestItem(p));
  const std::string manifestPath = scratch.path() + "/manifest.json";
  qiro::testing::writeTextFile(manifestPath, manifest.dump());

  // These must be in place before start, as a process gets its environment when it is launched.
  harness.environment["QIRO_CONTENT_MANIFEST"] = manifestPath;
  harness.environment["QIRO_CONTENT_ROOT"] = scratch.path() + "/content";
  harness.environment["QIRO_CONTENT_BASE_URL"] = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  harness.environment["QIRO_ALLOW_INSECURE_CONTENT"] = "1";
  auto service = harness.start();
  GDBusConnection* connection = connectBus(harness.busAddress());
  if (connection == nullptr) return 1;

  std::string failure;
  // Shows that the service answers and lists the first pack before anything is timed. `packs` is
  // never empty here, since each accepted --pack value adds at least one.
  if (statusOf(connection, packs.front().id, failure).is_null()) {
    std::printf("ContentStatus failed: %s\n", failure.c_str());
    closeBus(connection);
    return 1;
  }
  bool ok = true;
  // The install stands before `&& ok`, so a later pack still runs after an earlier one failed,
  // while the failure is kept for the exit status.
  for (const auto& p : packs) ok = installOne(connection, service->pid(), p) && ok;
  closeBus(connection);
  return ok ? 0 : 1;
}
