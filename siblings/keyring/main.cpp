// qiro-keyboard-keyring OPERATION NAME
//
// A development stand-in for the device key store. It keeps one random 32-byte key per name in
// $HOME/.local/share/qiro-keyboard-sailfish/dev-keyring/NAME.key (directory 0700, file 0600),
// with no protection beyond the file modes. "get" and "unlock" print an existing key's 32 raw
// bytes; "ensure" and "prepare" create the key first when it is missing. Failures exit 1 with a
// message on standard error; bad arguments print the usage and exit 2.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/base/crypto.h"
#include "helper/base/files.h"

namespace {

constexpr size_t keySize = 32;

constexpr std::string_view usage =
    "usage: qiro-keyboard-keyring get|unlock|ensure|prepare NAME\n"
    "\n"
    "Development stand-in for the device key store. It keeps its keys UNPROTECTED on disk,\n"
    "in ~/.local/share/qiro-keyboard-sailfish/dev-keyring/, readable by anyone who can read\n"
    "the user's files. Do not use it on a device that holds real data.\n"
    "\n"
    "  get, unlock      print the 32 raw bytes of the key NAME; fail when there is none\n"
    "  ensure, prepare  create the key NAME when missing, then print it\n"
    "\n"
    "NAME is 1 to 32 characters of a-z, 0-9 and '-'.\n";

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

int failWith(const std::string& message) {
  std::string line = "qiro-keyboard-keyring: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The stored key, or an error; notExist when there is none.
qiro::result<qiro::secretBytes> loadKey(const std::string& path) {
  auto data = qiro::readFile(path);
  if (!data) return qiro::fail(data.error());
  if (data->size() != keySize) {
    qiro::cleanse(*data);
    return qiro::fail("key file " + path + " is damaged");
  }
  return qiro::secretBytes::takeFrom(*data);
}

// Creates the key when missing. A new key is written under a private temporary name and linked
// into place, so a concurrent creator never sees a partial file and the first link wins.
qiro::result<qiro::secretBytes> ensureKey(const std::string& directory, const std::string& path) {
  if (auto made = qiro::makeDirectories(directory, 0700); !made) return qiro::fail(made.error());
  if (auto existing = loadKey(path); existing || !existing.error().is(qiro::errorKind::notExist)) return existing;

  qiro::secretBytes key(keySize);
  if (auto drawn = qiro::randomBytes(key.span()); !drawn) return qiro::fail(drawn.error());
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  ::unlink(temporary.c_str());
  if (auto created = qiro::createExclusive(temporary, key.view(), 0600); !created) return qiro::fail(created.error());
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return key;
  if (linkErr == EEXIST) return loadKey(path);
  return qiro::fail("link " + temporary + " " + path + ": " + qiro::errnoText(linkErr));
}

}  // namespace

int main(int argc, char** argv) {
  ::umask(077);
  if (argc != 3) {
    (void)!::write(STDERR_FILENO, usage.data(), usage.size());
    return 2;
  }
  const std::string_view operation = argv[1];
  const std::string name = argv[2];
  const bool create = operation == "ensure" || operation == "prepare";
  if ((!create && operation != "get" && operation != "unlock") || !validName(name)) {
    (void)!::write(STDERR_FILENO, usage.data(), usage.size());
    return 2;
  }

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return failWith("HOME is not set");
  const std::string directory = qiro::joinPath(home, ".local/share/qiro-keyboard-sailfish/dev-keyring");
  const std::string path = directory + "/" + name + ".key";

  auto key = create ? ensureKey(directory, path) : loadKey(path);
  if (!key) {
    if (key.error().is(qiro::errorKind::notExist)) return failWith("no key named " + name);
    return failWith(key.error().message());
  }
  if (!writeAll(STDOUT_FILENO, key->view())) return failWith("write key: " + qiro::errnoText(errno));
  return 0;
}
