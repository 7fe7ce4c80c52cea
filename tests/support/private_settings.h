#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/private_bus.h"
#include "tests/support/service_harness.h"

namespace qiro::testing {

// The real dconf tool of this process against a private bus and a private home: the dconf-service
// that the bus activates writes below the home's XDG_CONFIG_HOME. While it lives, this process'
// HOME, XDG directories, DCONF_PROFILE and bus address point there; its destructor restores them.
// Test suites hold one for all their tests (dconf-service starts once).
class privateSettings {
 public:
  privateSettings();
  ~privateSettings();
  privateSettings(const privateSettings&) = delete;
  privateSettings& operator=(const privateSettings&) = delete;

  // The scratch directory; the home is home() below it.
  const std::string& path() const { return scratch_.path(); }
  std::string home() const { return scratch_.path() + "/home"; }

 private:
  void remember(const std::string& name);

  tempDirectory scratch_;
  std::map<std::string, std::optional<std::string>> saved_;
  std::unique_ptr<privateBus> bus_;
};

}  // namespace qiro::testing
