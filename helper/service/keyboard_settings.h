#pragma once

// Keyboard settings that need more than a plain settings write: the layout names of older
// releases, the keyboard mode per orientation, the hardware-keyboard policy marker and dead keys
// on the hardware keyboard.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "helper/base/system_paths.h"
#include "helper/base/task_group.h"

namespace qiro {

// Start-up: the three older per-language layouts become qiro.qml in the enabled, active and
// previous layout settings, repeats are dropped and the active and previous layouts are repaired
// to name enabled layouts. Every problem is only logged.
void migrateLegacyLayouts(const std::string& dconf = paths().dconf);

// The single-quoted texts of a dconf value, in order.
std::vector<std::string> dconfQuotedTexts(std::string_view value);

struct keyboardModeChoice {
  std::string orientation;  // trimmed, lower case: "portrait" or "landscape"
  std::string key;          // the settings key of that orientation
  int32_t mode = 0;         // clamped to 0..3
};

// "unsupported keyboard orientation %q" for anything but the two orientations.
result<keyboardModeChoice> keyboardModeSetting(std::string_view orientation, int32_t mode);

// A stored mode: the trimmed text as a decimal integer; not a number or negative gives 0, above 3
// gives 3.
int32_t storedKeyboardMode(std::string_view text);

// keep-virtual-hardware in the data directory of home; "" when home is unknown.
std::string hardwarePolicyMarkerPath(const std::string& home);

// Writes ("enabled\n", mode 0600) or deletes the marker; "home directory is unavailable" when
// home is unknown.
result<void> writeHardwarePolicyMarker(const std::string& home, bool keep);

// After 300 ms, on a task of tasks, restarts the input-method server through systemctl; a
// failure is logged. Stopping the group ends the wait or the run.
void scheduleMaliitRestart(taskGroup& tasks, const std::string& systemctl = paths().systemctl);

// Whether the "! variant" section of an XKB rules list names variant for layout.
bool xkbVariantExistsInRules(std::string_view rules, std::string_view layout, std::string_view variant);
// "intl" (enabled) or "nodeadkeys" (disabled) when the rules list it for layout, else "".
std::string deadKeyVariantFromRules(std::string_view rules, std::string_view layout, bool enabled);
// The same from the rules file; an unreadable file gives "".
std::string deadKeyVariant(const std::string& rulesPath, std::string_view layout, bool enabled);

}  // namespace qiro
