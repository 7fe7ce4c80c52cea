/*
 * Points this process' environment at a scratch home and a bus started for it, then puts the old
 * values back. The directories are made first, because the bus daemon and its services inherit
 * their paths. Each variable is saved before it is changed, and the destructor replays the saved
 * map.
 */
#include "tests/support/private_settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace qiro::testing {

privateSettings::privateSettings() : scratch_("qiro-settings") {
  const std::string& root = scratch_.path();
  const std::map<std::string, std::string> dirs = {
      {"HOME", root + "/home"},
      {"XDG_CONFIG_HOME", root + "/home/.config"},
      {"XDG_CACHE_HOME", root + "/home/.cache"},
      {"XDG_RUNTIME_DIR", root + "/run"},
  };
  ::mkdir((root + "/home").c_str(), 0700);
  std::vector<std::string> environment;
  for (const auto& [name, dir] : dirs) {
    ::mkdir(dir.c_str(), 0700);
    remember(name);
    ::setenv(name.c_str(), dir.c_str(), 1);
    environment.push_back(name + "=" + dir);
  }
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  remember("DCONF_PROFILE");
  ::unsetenv("DCONF_PROFILE");
  bus_ = std::make_unique<privateBus>(environment);
  remember("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
}

privateSettings::~privateSettings() {
  // The bus stops while the variables still point into the scratch directory.
  bus_.reset();
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void privateSettings::remember(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // emplace keeps the first value if a name is remembered twice.
  saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace qiro::testing
