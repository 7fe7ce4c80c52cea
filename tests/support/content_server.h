#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/service_harness.h"

namespace qiro::testing {

// A pack server on 127.0.0.1 (tests/support/content_server.py) serving the files of a directory
// with a behaviour chosen by the URL's first path element: "ok", "missing", "short", "long",
// "slow", "redirect", "ftp", "silent" (never answers), "stall" (half the file, then nothing).
class contentServer {
 public:
  // With tls, the server speaks HTTPS with a certificate for 127.0.0.1 made for this run; the
  // client must trust caFile().
  explicit contentServer(std::string directory, bool tls = false);
  ~contentServer();
  contentServer(const contentServer&) = delete;
  contentServer& operator=(const contentServer&) = delete;

  // "http://127.0.0.1:PORT/MODE/" (https with tls).
  std::string url(const std::string& mode) const;
  // The certificate to trust, "" without tls.
  const std::string& caFile() const { return caFile_; }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const;
  const std::string& directory() const { return directory_; }

 private:
  tempDirectory scratch_{"qiro-packs"};
  std::string directory_;
  std::string caFile_;
  std::string requestLog_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qiro::testing
