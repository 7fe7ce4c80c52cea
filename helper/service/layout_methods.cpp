// Custom layouts, the layout editor and its launcher, keyboard modes and the hardware keyboard.

#include <nlohmann/json.hpp>

#include "helper/base/json_writer.h"
#include "helper/base/log.h"
#include "helper/base/system_paths.h"
#include "helper/service/keyboard_settings.h"
#include "helper/service/service.h"
#include "helper/service/settings.h"

namespace qiro {

namespace {

// The whole custom layout document is stored under this one key as a quoted string.
constexpr std::string_view customLayoutsKey = "/sailfish/text_input/qiro_keyboard/customLayoutsJson";
constexpr std::string_view hardwareLayoutKey = "/desktop/lipstick-jolla-home/layout";
constexpr std::string_view hardwareVariantKey = "/desktop/lipstick-jolla-home/variant";
// The editor's path on the device, handed to the launcher program as its argument.
constexpr std::string_view layoutEditorProgram = "/usr/bin/qiro-layout-editor";

}  // namespace

// The returned function captures nothing, so it does not depend on the lifetime of this service.
// Its result is that of the dconf write, which lets the store see a failure.
customLayoutStore::mirrorWriter service::customLayoutMirror() {
  return [](std::string_view text) { return dconfWrite(customLayoutsKey, quoteDconfString(text)); };
}

void service::emitCustomLayoutsChanged(const std::string& document) {
  // Without a bus there is nobody to tell, and the call does nothing. A failed emit is only
  // logged, so callers cannot learn of it.
  if (bus_ == nullptr) return;
  if (auto emitted = bus_->emit("CustomLayoutsChanged", document); !emitted) {
    logf("could not emit custom layout change: {}", emitted.error().message());
  }
}

void service::launcherVisibilityChanged(bool visible) {
  if (bus_ == nullptr) return;
  if (auto emitted = bus_->emit("LayoutEditorLauncherChanged", visible); !emitted) {
    logf("could not emit layout editor launcher change: {}", emitted.error().message());
  }
}

result<std::string> service::ListCustomLayouts() { return layouts_.list(); }

result<std::string> service::SaveCustomLayout(std::string layoutJson) { return layouts_.save(layoutJson); }

result<std::string> service::DeleteCustomLayout(std::string id) { return layouts_.remove(id); }

result<std::string> service::ExportCustomLayout(std::string id) { return layouts_.exportLayout(id); }

result<std::string> service::ImportCustomLayout(std::string pathOrUri) { return layouts_.import(pathOrUri); }

result<void> service::OpenLayoutEditor() {
  return openLayoutEditor(paths().invoker, std::string(layoutEditorProgram));
}

result<bool> service::GetLayoutEditorLauncherVisible() { return launcher_.visible(); }

result<bool> service::SetLayoutEditorLauncherVisible(bool visible) {
  auto set = launcher_.setVisible(visible);
  // The signal goes out only after the change has succeeded, so listeners are not told of a state
  // that was not reached.
  if (!set) return fail(set.error());
  launcherVisibilityChanged(visible);
  return visible;
}

result<bool> service::SetKeepVirtualKeyboardWithHardware(bool keep) {
  // The marker comes first: if it cannot be changed, no restart is scheduled. The method then
  // returns without waiting, so true means that the marker is in place, not that the restart
  // worked.
  if (auto written = writeHardwarePolicyMarker(directories_.home, keep); !written) return fail(written.error());
  scheduleMaliitRestart(settingsTasks_);
  return true;
}

result<std::string> service::SetHardwareDeadKeys(bool enabled) {
  dconfReading layout = dconfRead(hardwareLayoutKey);
  if (!layout.ok()) return fail(*layout.err);
  // The reading is still in dconf notation, so 'us' arrives with its quotes. They are stripped
  // from both ends before the name is compared with the rules.
  std::string_view name = layout.text;
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
  // An unset or empty layout is looked up as us.
  if (name.empty()) name = "us";
  std::string variant = deadKeyVariant(paths().xkbRules, name, enabled);
  // An empty variant is written as well. It replaces an earlier one, so that intl does not remain
  // when the rules list nothing for the new choice.
  if (auto written = dconfWrite(hardwareVariantKey, quoteDconfString(variant)); !written) return fail(written.error());
  return variant;
}

result<int32_t> service::SetKeyboardMode(std::string orientation, int32_t mode) {
  auto choice = keyboardModeSetting(orientation, mode);
  if (!choice) return fail(choice.error());
  // Written as a bare number without quotes, the form that storedKeyboardMode can parse when the
  // modes are read back.
  if (auto written = dconfWrite(choice->key, std::to_string(choice->mode)); !written) return fail(written.error());
  if (bus_ != nullptr) {
    if (auto emitted = bus_->emit("KeyboardModeChanged", choice->orientation, choice->mode); !emitted) {
      logf("could not broadcast keyboard mode: {}", emitted.error().message());
    }
  }
  // Returns the clamped mode, which can differ from the request: asking for 7 stores, broadcasts
  // and returns 3.
  return choice->mode;
}

result<std::string> service::GetKeyboardModes() {
  // Both keys must stay equal to those that keyboardModeSetting builds from the orientation, or a
  // saved mode would not be found here.
  dconfReading landscape = dconfRead("/sailfish/text_input/qiro_keyboard/landscapeKeyboardMode");
  if (!landscape.ok()) return fail(*landscape.err);
  dconfReading portrait = dconfRead("/sailfish/text_input/qiro_keyboard/portraitKeyboardMode");
  if (!portrait.ok()) return fail(*portrait.err);
  // The ordered type keeps landscape before portrait in the output. An unset key appears as mode
  // 0.
  nlohmann::ordered_json modes = {{"landscape", storedKeyboardMode(landscape.text)},
                                  {"portrait", storedKeyboardMode(portrait.text)}};
  return goJSON(modes);
}

}  // namespace qiro
