/*
 * Brings the stored text-input settings into line with the present layout name, and turns raw
 * setting text, mode numbers and XKB rules into checked values. The migration goes through dconf
 * in three steps: the enabled list is cleaned first, and the list it yields decides what the
 * active and previous layouts may name. The other functions share no state with it: they parse and
 * clamp modes, keep a marker file, queue a delayed server restart and look up dead-key variants.
 * Migration and restart failures end in the log, while a bad orientation or a marker that cannot
 * be changed is returned as an error.
 */
#include "helper/service/keyboard_settings.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "helper/base/context.h"
#include "helper/base/files.h"
#include "helper/base/log.h"
#include "helper/base/process.h"
#include "helper/base/unicode.h"
#include "helper/base/url.h"
#include "helper/base/utf8.h"
#include "helper/content/content_patterns.h"
#include "helper/service/settings.h"

namespace qiro {

namespace {

constexpr std::string_view enabledLayoutsKey = "/sailfish/text_input/enabled_layouts";
constexpr std::string_view activeLayoutKey = "/sailfish/text_input/active_layout";
constexpr std::string_view previousLayoutKey = "/sailfish/text_input/previous_layout";
constexpr std::string_view currentLayout = "qiro.qml";

// Matches whole names only and hands back anything else unchanged, so callers detect a rename by
// comparing the result with what they passed in.
std::string renameLegacy(std::string name) {
  if (name == "qiro_en.qml" || name == "qiro_nl.qml" || name == "qiro_tr.qml") return std::string(currentLayout);
  return name;
}

// The length of the white-space rune at pos, 0 when the rune there is not white space.
size_t spaceAt(std::string_view text, size_t pos) {
  const decodedRune r = decodeRune(text.substr(pos));
  return isSpace(r.rune) ? r.size : 0;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The enabled list with legacy names renamed, repeats and empty names dropped; written back when
// a rename or a dropped repeat changed it.
std::vector<std::string> migrateEnabledLayouts(const std::string& dconf) {
  std::vector<std::string> enabled;
  dconfReading reading = dconfRead(enabledLayoutsKey, dconf);
  // A failed read and an unset key both give an empty list, which the later steps take as "no list
  // to check against" and not as "nothing is allowed".
  if (!reading.ok() || reading.text.empty()) return enabled;
  bool changed = false;
  for (std::string& name : dconfQuotedTexts(reading.text)) {
    std::string renamed = renameLegacy(name);
    if (renamed != name) changed = true;
    // Skipped without setting changed: a list whose only flaw is an empty name is cleaned in
    // memory but stays as it is in dconf.
    if (renamed.empty()) continue;
    // The check runs on the new name, so the three legacy names collapse into one: the first is
    // pushed as qiro.qml, the second and third count as repeats of it.
    if (contains(enabled, renamed)) {
      changed = true;
      continue;
    }
    enabled.push_back(std::move(renamed));
  }
  if (changed && !enabled.empty()) {
    std::string value = "[";
    for (size_t i = 0; i < enabled.size(); ++i) {
      if (i > 0) value += ", ";
      value += quoteDconfString(enabled[i]);
    }
    value += "]";
    // A failed write does not stop the migration. The cleaned list is still returned, and the
    // active and previous layouts are judged against it.
    if (auto written = dconfWrite(enabledLayoutsKey, value, dconf); !written) {
      logf("could not migrate enabled layouts: {}", written.error().message());
    } else {
      logLine("migrated legacy QIRO layouts to qiro.qml");
    }
  }
  return enabled;
}

// The layout that an enabled list prefers when the named one is not in it.
std::string preferredLayout(const std::vector<std::string>& enabled) {
  // The list must not be empty, since front() has no element to return then; both callers test for
  // that first.
  if (contains(enabled, currentLayout)) return std::string(currentLayout);
  return enabled.front();
}

// Repairs the active layout; returns the active name carried on to the previous layout (empty
// when there is none).
std::string migrateActiveLayout(const std::string& dconf, const std::vector<std::string>& enabled) {
  dconfReading reading = dconfRead(activeLayoutKey, dconf);
  if (!reading.ok()) return {};
  std::vector<std::string> quoted = dconfQuotedTexts(reading.text);
  if (!quoted.empty()) {
    const std::string& asRead = quoted.front();
    std::string renamed = renameLegacy(asRead);
    std::string target = renamed;
    // With no enabled list there is nothing to compare with, so only the rename applies. With
    // ['de.qml', 'fr.qml'] and active 'ru.qml', the target becomes de.qml.
    if (!enabled.empty() && !contains(enabled, renamed)) target = preferredLayout(enabled);
    // Compared with the name as read, not the renamed one, so that a pure rename from qiro_nl.qml
    // to qiro.qml is written too.
    if (target != asRead) {
      if (auto written = dconfWrite(activeLayoutKey, quoteDconfString(target), dconf); !written) {
        logf("could not repair active keyboard layout: {}", written.error().message());
      } else {
        logf("repaired active keyboard layout from {} to {}", asRead, target);
      }
    }
    return renamed;
  }
  // Reached when the value holds no quoted name, as for an unset key. A layout is then chosen only
  // if the enabled list offers one.
  if (enabled.empty()) return {};
  std::string target = preferredLayout(enabled);
  if (auto written = dconfWrite(activeLayoutKey, quoteDconfString(target), dconf); !written) {
    logf("could not migrate active layout: {}", written.error().message());
  }
  return target;
}

void migratePreviousLayout(const std::string& dconf, const std::vector<std::string>& enabled,
                           const std::string& active) {
  if (enabled.empty()) return;
  dconfReading reading = dconfRead(previousLayoutKey, dconf);
  if (!reading.ok()) return;
  std::vector<std::string> quoted = dconfQuotedTexts(reading.text);
  // An unset key becomes the empty name. The enabled list holds no empty names, so the lookup
  // below fails and a replacement is picked.
  const std::string asRead = quoted.empty() ? std::string() : quoted.front();
  const std::string previous = renameLegacy(asRead);
  std::string target;
  if (contains(enabled, previous)) {
    target = previous;
  } else {
    // Prefers a layout that differs from the active one, so switching back leads somewhere else:
    // enabled de.qml, fr.qml with active de.qml gives fr.qml. If the active layout is the only one
    // enabled, previous repeats it.
    auto other = std::find_if(enabled.begin(), enabled.end(), [&](const std::string& name) { return name != active; });
    target = other != enabled.end() ? *other : active;
  }
  // Both comparisons are needed. For a stored qiro_en.qml, previous and target are both qiro.qml,
  // yet dconf still holds the old name and must be written.
  if (target == previous && previous == asRead) return;
  if (auto written = dconfWrite(previousLayoutKey, quoteDconfString(target), dconf); !written) {
    logf("could not repair previous keyboard layout: {}", written.error().message());
  } else {
    logf("repaired previous keyboard layout from {} to {}", previous, target);
  }
}

}  // namespace

std::vector<std::string> dconfQuotedTexts(std::string_view value) {
  std::vector<std::string> texts;
  // FindAndConsume moves input past each match, which both keeps the texts in order and ends the
  // loop. A value without quoted text gives an empty vector.
  re2::StringPiece input(value.data(), value.size());
  std::string text;
  while (RE2::FindAndConsume(&input, quotedTextPattern(), &text)) texts.push_back(text);
  return texts;
}

void migrateLegacyLayouts(const std::string& dconf) {
  // The order matters: the later steps check their names against the cleaned list, and the
  // previous layout needs the active name to pick a different one.
  const std::vector<std::string> enabled = migrateEnabledLayouts(dconf);
  const std::string active = migrateActiveLayout(dconf, enabled);
  migratePreviousLayout(dconf, enabled, active);
}

result<keyboardModeChoice> keyboardModeSetting(std::string_view orientation, int32_t mode) {
  keyboardModeChoice choice;
  // Cleaned before the test because the key is built from the same text: " Portrait\t" must end up
  // as portraitKeyboardMode.
  choice.orientation = goToLower(trimSpace(orientation));
  if (choice.orientation != "portrait" && choice.orientation != "landscape") {
    return fail("unsupported keyboard orientation " + goQuote(choice.orientation));
  }
  choice.mode = std::clamp(mode, 0, 3);
  choice.key = "/sailfish/text_input/qiro_keyboard/" + choice.orientation + "KeyboardMode";
  return choice;
}

int32_t storedKeyboardMode(std::string_view text) {
  std::string_view digits = trimSpace(text);
  // Go's strconv.Atoi: an optional sign, then decimal digits only, within int64.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars accepts a minus but no plus, hence the removal above. Just one plus is taken off,
  // so "++1" still starts with one here and gives 0, as does a lone "+".
  if (digits.empty() || digits.front() == '+') return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "1.5" stops at the point and gives 0. A number beyond int64
  // also gives 0, not the upper limit 3.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Clamped while still 64 bits wide. Narrowing 4294967298 first would leave 2, whereas this order
  // gives 3.
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, 3));
}

std::string hardwarePolicyMarkerPath(const std::string& home) {
  if (home.empty()) return {};
  return joinPath(home, ".local", "share", "qiro-keyboard-sailfish", "keep-virtual-hardware");
}

result<void> writeHardwarePolicyMarker(const std::string& home, bool keep) {
  const std::string path = hardwarePolicyMarkerPath(home);
  if (path.empty()) return fail("home directory is unavailable");
  if (keep) return writeFileAtomic(path, "enabled\n", 0600);
  // A marker that is already absent counts as deleted, so turning the policy off twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return {};
}

void scheduleMaliitRestart(taskGroup& tasks, const std::string& systemctl) {
  // The path is captured by value because the task runs after this function has returned.
  auto started = tasks.start([systemctl](const context& ctx) {
    if (ctx.waitFor(std::chrono::milliseconds(300))) return;
    processSpec command;
    command.path = systemctl;
    command.args = {"--user", "restart", "maliit-server.service"};
    command.stdoutMode = outputMode::discard;
    command.stderrMode = outputMode::discard;
    auto run = runProcess(ctx, command);
    // Folds two kinds of failure into one result: the process could not be run, or it ran and
    // checkRun rejected how it ended.
    result<void> ok = run ? checkRun(*run) : result<void>(fail(run.error()));
    // An error after the group was stopped is expected, since stopping cuts the command short, and
    // is not logged.
    if (!ok && !ctx.done()) logf("could not restart Maliit after hardware policy change: {}", ok.error().message());
  });
  if (!started) logf("could not restart Maliit after hardware policy change: {}", started.error().message());
}

bool xkbVariantExistsInRules(std::string_view rules, std::string_view layout, std::string_view variant) {
  bool inVariants = false;
  while (!rules.empty()) {
    const size_t end = rules.find('\n');
    std::string_view line = trimSpace(rules.substr(0, end));
    // The last line may lack a newline: find then gives npos, the line takes the rest, and the
    // empty view ends the loop.
    rules = end == std::string_view::npos ? std::string_view() : rules.substr(end + 1);
    if (line.starts_with('!')) {
      // Any line starting with "!" opens a new section, so "! option" closes the variant section
      // again.
      inVariants = line == "! variant";
      continue;
    }
    if (!inVariants || line.empty()) continue;
    // The first two white-space separated fields: the variant and "layout:".
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (fields.size() < 2 && pos < line.size()) {
      while (pos < line.size() && spaceAt(line, pos) > 0) pos += spaceAt(line, pos);
      const size_t start = pos;
      while (pos < line.size() && spaceAt(line, pos) == 0) pos += decodeRune(line.substr(pos)).size;
      // Fields are cut at rune boundaries. "  intl   us: English" yields "intl" and "us:", and the
      // description is left unread.
      if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    if (fields.size() < 2 || fields[0] != variant) continue;
    std::string_view named = fields[1];
    // The colon is optional but must end the field: "us:" and "us" both name us, while
    // "no:Norwegian" stays whole and does not match no.
    if (named.ends_with(':')) named.remove_suffix(1);
    if (named == layout) return true;
  }
  return false;
}

std::string deadKeyVariantFromRules(std::string_view rules, std::string_view layout, bool enabled) {
  const std::string_view variant = enabled ? "intl" : "nodeadkeys";
  return xkbVariantExistsInRules(rules, layout, variant) ? std::string(variant) : std::string();
}

std::string deadKeyVariant(const std::string& rulesPath, std::string_view layout, bool enabled) {
  auto rules = readFile(rulesPath);
  if (!rules) return {};
  return deadKeyVariantFromRules(*rules, layout, enabled);
}

}  // namespace qiro
