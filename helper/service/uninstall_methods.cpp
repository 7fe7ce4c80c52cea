// Bus methods of the uninstall: the package and the chosen data go on a background task that
// reports with a signal, and Settings is closed before the service ends itself.

#include <chrono>

#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"
#include "helper/removal/keyboard_removal.h"
#include "helper/service/service.h"

namespace qiro {

namespace {
// rpm and pkcon together.
constexpr auto packageRemovalLimit = std::chrono::minutes(10);
// Long enough for Settings to show the outcome before the service goes.
constexpr auto closeDelay = std::chrono::seconds(1);
// pkill only looks through the process table.
constexpr auto pkillLimit = std::chrono::seconds(10);

result<void> runChecked(const context& ctx, processSpec command) {
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  auto run = runProcess(ctx, command);
  if (!run) return fail(run.error());
  return checkRun(*run);
}
}  // namespace

keyboardRemoval service::keyboardRemovalForService() {
  keyboardRemoval removal;
  removal.dataDirectory = directories_.dataDirectory;
  removal.stopDataUsers = [this](const uninstallCleanupOptions& options) {
    // A conversion worker would save what it learned when it ends cleanly.
    if (options.Learned) {
      composition_.discardLearning();
    } else {
      composition_.close();
    }
    voice_.cancel();
    vault_->lock();
    codec_->clearKey();
    // Memory that would write a deleted file back is emptied, but only when the files are
    // going to be deleted: a refused directory keeps both.
    if (!validKeyboardDataDirectory(directories_.dataDirectory)) return;
    if (options.Learned) {
      learned_->forget();
      history_->forget();
      urls_->forget();
      clipboard_->forget();
    }
    if (options.Passwords) {
      credentialIndex_->forget();
      // The bridge saves Android logins into the vault in the background and its own state file
      // goes with all the data: it stops for good, as the vault does.
      closeAndroidAutofill();
    }
    if (options.Content) {
      // A download or install still running would write its pack back into the removed folder.
      if (content_) content_->close();
      // They read the downloaded packs; the next request starts them on what is left.
      engine_.close();
      swipeEngine_.close();
      predictionEngine_.close();
    }
  };
  removal.resetSettings = [] {
    return runChecked(context::background(), processSpec{.path = paths().dconf,
                                                         .args = {"reset", "-f", "/sailfish/text_input/qiro_keyboard/"}});
  };
  removal.removeLauncher = [this] { return launcher_.remove(); };
  removal.emit = [this](const std::string& signal, const std::string& message) -> result<void> {
    if (bus_ == nullptr) return fail("D-Bus connection is unavailable");
    return bus_->emit(signal, message);
  };
  return removal;
}

result<void> service::UninstallKeyboard(bool settings, bool learned, bool passwords, bool content) {
  const uninstallCleanupOptions options{.Settings = settings, .Learned = learned, .Passwords = passwords,
                                        .Content = content};
  // Refused only once shutdown has begun, when nothing should start any more.
  (void)removalTasks_.start([this, options](const context& ctx) {
    removeKeyboardPackage(ctx.withTimeout(packageRemovalLimit), keyboardRemovalForService(), options);
  });
  return {};
}

result<void> service::CloseSettings() {
  if (auto closed = runChecked(context::background().withTimeout(pkillLimit),
                               processSpec{.path = paths().pkill, .args = {"-f", "jolla-settings"}});
      !closed) {
    logf("could not close the settings application: {}", closed.error().message());
  }
  (void)removalTasks_.start([this](const context& ctx) {
    if (ctx.waitFor(closeDelay)) return;  // the service is stopping anyway
    engine_.stop();
    swipeEngine_.stop();
    closeAndroidInput();
    if (exitProcess_) exitProcess_();
  });
  return {};
}

}  // namespace qiro
