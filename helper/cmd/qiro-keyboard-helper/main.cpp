// qiro-keyboard-helper: the per-user keyboard service on the session bus.
//
// Start-up runs in a fixed order; each step that a later subsystem needs has its place marked
// below. Fatal start-up failures log one line and exit with status 1 without running any
// shutdown step; after SIGINT or SIGTERM the registered shutdown steps run in reverse order and
// the process exits with status 0.

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/android/process_identification.h"
#include "helper/base/shutdown_sequence.h"
#include "helper/base/system_paths.h"
#include "helper/composition/rime_preparation.h"
#include "helper/bus/bus.h"
#include "helper/layouts/editor_launcher.h"
#include "helper/service/keyboard_settings.h"
#include "helper/service/owner_watch.h"
#include "helper/service/settings.h"
#include "helper/service/service.h"
#include "helper/service/startup.h"

namespace qiro {
namespace {

constexpr uint32_t doNotQueue = 4;
constexpr uint32_t primaryOwner = 1;
constexpr auto callDrainLimit = std::chrono::seconds(10);
// Memory freed by a burst of calls goes back to the system once no call has run for this long.
constexpr auto memoryReturnDelay = std::chrono::seconds(1);

// The user's home directory as the platform reports it.
result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
  return std::string(home);
}

int run() {
  // Before anything secret is in memory: no core dump of this process (it would hold keys,
  // passwords and decrypted learned data), and no other process of the user may attach to it or
  // read its memory through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) logf("could not turn off core dumps: {}", errnoText(errno));

  // Two malloc arenas are plenty for this service's calls; glibc's default (eight per core on
  // 64-bit systems) lets the threads of a burst of calls each keep memory of their own long
  // after it.
  ::mallopt(M_ARENA_MAX, 2);

  // 1. Everything the service creates is private to the user.
  ::umask(077);
  // 2. The log format is fixed by logLine (UTC, one write per line).
  // Archive member names and other byte strings are handled as UTF-8 whatever the locale says.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ignoreSigpipe();
  // The process-identification patterns are compiled once, before any call can use them.
  compileProcessPatterns();

  // 3. Layout names of older releases in the input settings.
  migrateLegacyLayouts();

  // 4. The hardware-keyboard policy marker follows the setting (an unreadable setting is skipped).
  if (dconfReading keep = dconfRead("/sailfish/text_input/qiro_keyboard/keepVirtualWithHardwareKeyboard"); keep.ok()) {
    auto home = homeDirectory();
    if (auto written = writeHardwarePolicyMarker(home ? *home : std::string(), keep.text == "true"); !written) {
      logf("could not synchronize hardware-keyboard policy: {}", written.error().message());
    }
  }

  // 5. The session bus.
  auto connected = bus::connection::connectSession();
  if (!connected) {
    logLine(connected.error().message());
    return 1;
  }
  std::unique_ptr<bus::connection> bus = std::move(*connected);
  // Free memory that the allocator keeps after a burst of calls is given back once a second has
  // passed without any call (never while one runs or waits).
  bus->onIdle(memoryReturnDelay, [] { ::malloc_trim(0); });

  // 6. Closing the connection is the last shutdown step.
  shutdownSequence shutdown;
  shutdown.add("close bus connection", [&bus] { bus->close(); });

  // 7. Home and data directories.
  auto home = homeDirectory();
  if (!home) {
    logLine(home.error().message());
    return 1;
  }

  const serviceDirectories directories = serviceDirectories::forHome(*home);

  // 8. The content manager (absent when its manifest cannot be loaded).
  serviceComponents components;
  components.content = openContentManager(directories.downloadsDir);

  // 9-10. The learned-data codec, keyed when the device key store hands out the key.
  components.codec = openLearnedCodec();

  // 11. The learned stores, the vault store and the credential match index (the URL and
  // clipboard histories join here).
  openStores(components, directories);

  // 12. The service record.
  service svc(bus.get(), directories, std::move(components));

  // 13. Content callbacks, the after-install preparation first: the Chinese conversion data gets
  // its four standard dictionary builds before the pack counts as installed.
  if (contentManager* content = svc.content()) {
    content->afterInstall = [&svc, content](const contentItem& item, const context& cancel) -> result<void> {
      if (item.id != "composition-chinese") return {};
      svc.composition().close();
      content->updateJob(item.id, [](contentJob& job) { job.message = "Preparing Chinese input"; });
      // Keyed as sessions look them up: those learn whenever the learned-data key is there.
      return prepareStandardRimeCaches(paths().libexecDirectory, joinPath(content->root(), "composition", "chinese"),
                                       svc.directories().dataDirectory, svc.learnedCodec().hasKey(), &cancel);
    };
    content->onChanged = [&svc](const contentItem& item, const std::string& state) { svc.contentChanged(item, state); };
  }

  // 14. With the key present, plain learned files are rewritten encrypted once.
  if (svc.learnedCodec().hasKey() && svc.encryption().plainFileExists()) {
    if (auto migrated = svc.encryption().persistAll(); !migrated) {
      logf("could not migrate learned data to encryption: {}", migrated.error().message());
    }
  }

  // 15. Workers close at shutdown, the Android cursor worker with them (forced input's show and
  // restart tasks end too).
  // They are stopped for good: a child is killed without waiting for its reply, and calls still
  // queued start no new one. Voice input is cancelled (recorder ended, transcription killed) and
  // key-sound players are stopped.
  shutdown.add("close dictionary engine worker", [&svc] { svc.engine().stop(); });
  shutdown.add("close swipe worker", [&svc] { svc.swipeEngine().stop(); });
  shutdown.add("close prediction worker", [&svc] { svc.predictionEngine().stop(); });
  shutdown.add("close composition session", [&svc] { svc.composition().close(); });
  shutdown.add("close Android cursor worker", [&svc] { svc.closeAndroidInput(); });
  shutdown.add("cancel voice input", [&svc] { svc.CancelVoiceInput(); });
  shutdown.add("stop key sounds", [&svc] { svc.stopKeySounds(); });
  // Installs end first (cancelled, their transfers cut off, their tasks joined), while the workers
  // they close and the bus they report on are still there.
  shutdown.add("stop content installs", [&svc] {
    if (contentManager* content = svc.content()) content->close();
  });
  // Vault sessions expire and unlock handshakes finish within the service's lifetime.
  shutdown.add("stop vault tasks", [&svc] { svc.stopVaultTasks(); });

  // The delayed input-method restarts end with the service.
  shutdown.add("stop settings tasks", [&svc] { svc.stopSettingsTasks(); });
  // An uninstall still running ends with the service (pkcon is killed), and so does a close of
  // Settings still waiting to end the process.
  shutdown.add("stop uninstall tasks", [&svc] { svc.stopRemovalTasks(); });
  // After CloseSettings: the bus connection goes first, so that the name is released at once,
  // then the process ends without the other shutdown steps.
  svc.setProcessExit([&bus] {
    bus->close();
    std::_Exit(0);
  });

  // 16. The layout-editor launcher: an entry of an older release is brought up to date, and the
  // applications folder is watched so that Settings learns when the entry comes or goes.
  std::unique_ptr<layoutEditorLauncherWatch> launcherWatch;
  if (layoutEditorLauncherPath(directories.home)) {
    if (auto upgraded = svc.editorLauncher().upgrade(); !upgraded) logLine(upgraded.error().message());
    auto watching = svc.editorLauncher().watch([&svc](bool visible) { svc.launcherVisibilityChanged(visible); });
    if (!watching) {
      logf("could not watch the Layout Editor shortcut: {}", watching.error().message());
    } else {
      launcherWatch = std::move(*watching);
      shutdown.add("close launcher watch", [&launcherWatch] { launcherWatch->close(); });
    }
  }

  // 17. Export the object with its introspection data.
  if (auto exported = bus->exportObject(serviceObjectPath, serviceInterface(svc)); !exported) {
    logLine(exported.error().message());
    return 1;
  }

  // 18. Claim the well-known name; a second instance gives up.
  auto owned = bus->requestName(serviceBusName, doNotQueue);
  if (!owned) {
    logLine(owned.error().message());
    return 1;
  }
  if (*owned != primaryOwner) {
    logLine("another QIRO Keyboard helper already owns the service");
    return 1;
  }
  // The only instance now: recordings and conversion directories of an earlier run that was
  // killed or crashed go (a second instance, refused above, touches nothing of the first).
  svc.removeStaleFiles();

  // 19. Watch for vanished clients.
  auto watch = ownerWatch::start(*bus, ownerWatchHooks{
                                           .vanished = [&svc](const std::string& name) { svc.ownerDisconnected(name); },
                                           .ownedNames = [&svc] { return svc.ownedNames(); },
                                       });
  if (!watch) {
    logLine(watch.error().message());
    return 1;
  }
  shutdown.add("stop owner watch", [&watch] { (*watch)->stop(); });

  // 20. The Android autofill bridge: created from its stored state, listening when enabled. Its
  // close is registered in any case (without a bridge it does nothing).
  svc.startAndroidAutofill();
  shutdown.add("close Android autofill bridge", [&svc] { svc.closeAndroidAutofill(); });

  // 21. Serve until SIGINT or SIGTERM. The handlers stay installed until exit, so a second
  // signal during the shutdown below changes nothing.
  bus->runUntilSignal();

  shutdown.run();
  // Calls still in flight finish before the record they use goes away. Worker exchanges end
  // at once (the workers are stopped) and every other wait has its own deadline; a call that
  // is still running after the limit is abandoned with the process.
  if (!bus->waitForCalls(callDrainLimit)) std::_Exit(0);
  return 0;
}

}  // namespace
}  // namespace qiro

int main() { return qiro::run(); }
