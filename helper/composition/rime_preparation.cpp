/*
 * Prepares compiled Rime dictionaries in a cache with one directory per combination of inputs. The
 * inputs are joined into a key whose hash names the directory; a finished entry is reused,
 * otherwise the patches are written there and the worker program is run to compile them. A marker
 * file written last is what makes an entry count as finished. The patch writer can also be called
 * by itself on another directory.
 */
#include "helper/composition/rime_preparation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "helper/base/crypto.h"
#include "helper/base/files.h"
#include "helper/base/hex.h"
#include "helper/base/process.h"
#include "helper/base/system_paths.h"

namespace qiro {
namespace {

constexpr auto compileLimit = std::chrono::seconds(300);
// 12 bytes of the digest become 24 hex characters in the directory name.
constexpr size_t cacheIdBytes = 12;

// A schema id becomes a file name: one plain path element.
bool safeSchema(const std::string& schema) {
  return !schema.empty() && schema != "." && schema != ".." && schema.find('/') == std::string::npos &&
         schema.find('\0') == std::string::npos;
}

result<void> writeIfChanged(const std::string& path, const std::string& text) {
  // A file that cannot be read counts as changed. One that already holds the text is not touched,
  // so its modification time stays.
  if (auto current = readFile(path); current && *current == text) return {};
  return writeFileAtomic(path, text, 0600);
}

std::mutex& preparationMutex() {
  // Constructed on first use and shared by all callers in this process.
  static std::mutex mu;
  return mu;
}

// Whether an entry's marker and compiled schema are both there.
bool complete(const rimeCacheEntry& entry, const std::string& schema) {
  return regularFileAvailable(entry.marker) && regularFileAvailable(entry.build + "/" + schema + ".schema.yaml");
}

}  // namespace

std::string rimeSchemaPatch(const std::string& schema, bool simplified, bool learn, const compositionOptions& options) {
  std::string text = "patch:\n";
  text += std::string("  translator/enable_user_dict: ") + (learn ? "true" : "false") + "\n";
  text += std::string("  translator/enable_correction: ") + (options.correction ? "true" : "false") + "\n";
  // The "/+" suffix appends to the schema's own list instead of replacing it.
  text += "  switches/+:\n";
  text += "    - name: qiro_zh_simp\n";
  // reset is an index into states: 0 picks 漢字 and 1 picks 汉字.
  text += std::string("      reset: ") + (simplified ? "1" : "0") + "\n";
  text += "      states: [ 漢字, 汉字 ]\n";
  text += "  simplifier/option_name: qiro_zh_simp\n";
  if (schema.starts_with("luna_pinyin")) {
    std::string rules;
    forEachFuzzyPinyinItem(options.fuzzyPinyin, [&](std::string_view item) {
      // An item without rules yields null and adds nothing.
      if (const auto* itemRules = fuzzyPinyinRules(item)) {
        for (const std::string& rule : *itemRules) rules += "    - " + rule + "\n";
      }
    });
    // An append patch with no rules would leave Rime a null where it expects a list.
    if (!rules.empty()) text += "  speller/algebra/+:\n" + rules;
  }
  if (schema == "stroke") text += "  engine/filters/+:\n    - simplifier\n";
  return text;
}

std::string rimeDefaultPatch(const std::string& schema) {
  return "patch:\n  schema_list:\n    - schema: " + schema + "\n";
}

result<void> prepareRimeProfileOptions(const std::string& directory, const std::string& schema, bool simplified,
                                       bool learn, const compositionOptions& options) {
  // Must come before the schema id is built into a file name below.
  if (!safeSchema(schema)) return fail("invalid Rime schema id");
  const std::string schemaText = rimeSchemaPatch(schema, simplified, learn, options);
  if (auto ok = writeIfChanged(joinPath(directory, schema + ".custom.yaml"), schemaText); !ok) return ok;
  return writeIfChanged(joinPath(directory, "default.custom.yaml"), rimeDefaultPatch(schema));
}

std::string rimeCacheRoot(const std::string& dataDirectory) {
  return joinPath(dataDirectory, "composition", "dictionary-cache");
}

rimeCacheEntry rimeCacheEntryFor(const std::string& dictionaryDir, int64_t modifiedNanoseconds,
                                 const std::string& dataDirectory, const std::string& schema, bool simplified,
                                 bool learn, const compositionOptions& options) {
  rimeCacheEntry entry;
  // Each input that shapes the result has to be part of this key, or a changed setting would reuse
  // an old build. Turning learn on, for example, leads to another id and so to another directory.
  entry.key = "v2:" + dictionaryDir + ":" + std::to_string(modifiedNanoseconds) + ":" +
              (simplified ? "true" : "false") + ":" + schema + ":" + (learn ? "true" : "false") + ":" +
              compositionOptionsJSON(options);
  entry.id = hexEncode(sha256(entry.key).substr(0, cacheIdBytes));
  entry.directory = joinPath(rimeCacheRoot(dataDirectory), entry.id);
  entry.build = joinPath(entry.directory, "build");
  entry.marker = joinPath(entry.directory, ".ready");
  return entry;
}

result<std::string> prepareRimeCache(const std::string& workerDir, const std::string& dictionaryDir,
                                     const std::string& dataDirectory, const std::string& schema, bool simplified,
                                     bool learn, const compositionOptions& options, const context* cancel) {
  // Held through the compilation: a second caller with the same inputs waits, then finds the entry
  // complete and does not compile again.
  std::lock_guard lock(preparationMutex());

  struct stat st{};
  if (::stat(dictionaryDir.c_str(), &st) != 0) return fail("Chinese input data is unavailable");
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (!safeSchema(schema)) return fail("cannot configure private Chinese dictionaries");

  const rimeCacheEntry entry =
      rimeCacheEntryFor(dictionaryDir, modified, dataDirectory, schema, simplified, learn, options);
  if (complete(entry, schema)) return entry.build;

  if (!makeDirectories(entry.directory, 0700)) return fail("cannot prepare Chinese dictionaries");
  // An incomplete entry starts afresh: no marker until this compilation has succeeded, and no
  // leftovers of an interrupted one.
  if (::unlink(entry.marker.c_str()) != 0 && errno != ENOENT) return fail("cannot prepare Chinese dictionaries");
  if (!removeAll(entry.build)) return fail("cannot prepare Chinese dictionaries");
  if (!prepareRimeProfileOptions(entry.directory, schema, simplified, learn, options)) {
    return fail("cannot configure private Chinese dictionaries");
  }

  const std::string program =
      joinPath(workerDir.empty() ? paths().libexecDirectory : workerDir, "qiro-keyboard-rime");
  processSpec command{.path = program, .args = {dictionaryDir, entry.directory, schema, "prepare"}};
  command.stdoutMode = outputMode::discard;
  command.stderrMode = outputMode::discard;
  // The run ends at the caller's cancellation or after 300 seconds, whichever comes first.
  const context ctx = (cancel != nullptr ? *cancel : context::background()).withTimeout(compileLimit);
  auto run = runProcess(ctx, command);
  ctx.cancel();
  constexpr std::string_view failed = "Chinese dictionary preparation failed";
  // The message is fixed, but the error kind is passed on so callers can still tell the causes
  // apart.
  if (!run) return fail(std::string(failed), run.error().kind());
  if (run->contextError) return fail(std::string(failed), run->contextError->kind());
  // A successful exit is not enough; the compiled schema must exist too, as complete() will look
  // for it next time.
  if (!run->status.success() || !regularFileAvailable(entry.build + "/" + schema + ".schema.yaml")) {
    return fail(std::string(failed));
  }

  // Written last, so an entry whose compilation was cut short has no marker and is rebuilt on the
  // next call.
  if (!writeFileAtomic(entry.marker, "1\n", 0600)) return fail("cannot retain compiled Chinese dictionaries");
  return entry.build;
}

}  // namespace qiro
