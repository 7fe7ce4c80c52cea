/*
 * Turns one-line text commands into librime calls and answers with the engine's state as one line
 * of JSON. parseArguments() fills the settings that prepareSchema() and the rimeSession
 * constructor both feed through makeTraits(), so compiling and converting agree on the
 * directories. In a session, handle() splits a line into command and argument, acts on the engine,
 * and ends in state(), which reads everything it reports back from librime. Callers must see
 * ready() return true before sending commands. finish() shuts the engine down first and only then,
 * outside learn mode, deletes the user dictionaries.
 */
#include "siblings/rime/rime_worker.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiro::rime {
namespace {

namespace fs = std::filesystem;

// Upper limit of candidates in one answer; state() reads one more to find out whether another page
// exists.
constexpr size_t pageSize = 10;
// librime's messages go to standard error (never to files): 2 keeps errors only.
constexpr int logLevel = 2;

// The returned struct borrows its directory strings from `arguments`, so that object must stay
// alive and unchanged while librime reads the traits.
RimeTraits makeTraits(const workerArguments& arguments) {
  RIME_STRUCT(RimeTraits, traits);
  traits.shared_data_dir = arguments.dictionaryDir.c_str();
  traits.user_data_dir = arguments.userDir.c_str();
  // Prebuilt and staging directory are the same, so what the deployer writes is exactly what a
  // session later loads.
  traits.prebuilt_data_dir = arguments.buildDir.c_str();
  traits.staging_dir = arguments.buildDir.c_str();
  traits.distribution_name = "Qiro";
  traits.distribution_code_name = "qiro-keyboard";
  traits.distribution_version = "1";
  traits.app_name = "rime.qiro-keyboard";
  traits.min_log_level = logLevel;
  traits.log_dir = "";
  return traits;
}

bool nonEmptyFile(const fs::path& path) {
  std::error_code ec;
  // file_size() reports failure as the largest possible number, which would pass the `> 0` test;
  // the final look at `ec` turns that into false.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// Decodes UTF-8 into code points; nullopt for malformed text.
std::optional<std::vector<char32_t>> decodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // Checked before the loop so that text[i + k] stays in range when a sequence is cut off at the
    // end.
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: e4 bd a0 goes 0x4, 0x13d, 0x4f60, which is 你.
      cp = (cp << 6) | (next & 0x3f);
    }
    // Two-byte forms need no overlong test because their leads start at 0xc2. The next line also
    // drops surrogates and values such as f4 90 80 80, which decodes to 0x110000.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

// Expects a valid code point, which decodeUtf8() guarantees for its caller here. For example é
// (0xe9) becomes c3 a9.
std::string encodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Code points in the first `bytes` bytes of UTF-8 text (continuation bytes are not counted).
size_t codePointsIn(const std::string& text, size_t bytes) {
  // Clamped so that a caret position past the end counts the whole text instead of reading beyond
  // it.
  bytes = std::min(bytes, text.size());
  size_t count = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) ++count;
  }
  return count;
}

// Byte offset of the code point with the given index (the end when beyond it).
size_t byteOffsetOf(const std::string& text, size_t codePoint) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      // In "éa" index 1 gives byte 2, because the second byte of é is skipped; index 2 falls
      // through to the size, 3.
      if (count == codePoint) return i;
      ++count;
    }
  }
  return text.size();
}

std::optional<std::string> decodeHex(const std::string& hex) {
  // An even length also keeps hex[i + 1] in range below. Empty input decodes to an empty string,
  // which feedText() refuses itself.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// A canonical decimal number without sign, at most 9 digits.
std::optional<size_t> parseCount(const std::string& text) {
  // Nine digits keep std::stoul from overflowing and let the result fit an int (999999999 is below
  // 2147483647), which the casts in handle() and state() rely on.
  if (text.empty() || text.size() > 9) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoul(text));
}

// The X keysym a typed character produces; 0 for control characters without a key.
int keysymOf(char32_t cp) {
  switch (cp) {
    case '\n':
    case '\r':
      return 0xff0d;  // Return
    case '\t':
      return 0xff09;  // Tab
    case '\b':
      return 0xff08;  // BackSpace
    default:
      break;
  }
  if (cp >= 0x20 && cp <= 0x7e) return static_cast<int>(cp);
  if (cp >= 0xa0 && cp <= 0xff) return static_cast<int>(cp);
  // For example 你 (0x4f60) becomes 0x01004f60.
  if (cp > 0xff) return static_cast<int>(0x01000000 + cp);  // Unicode keysyms
  return 0;
}

}  // namespace

// `out` may already be overwritten when this returns false, so use it only after true.
bool parseArguments(int argc, char** argv, workerArguments& out) {
  if (argc == 5 && std::strcmp(argv[4], "prepare") == 0) {
    // Preparing takes no build directory argument; it is derived here, while sessions are told
    // where the compiled data lies.
    out = {argv[1], argv[2], argv[3], argv[4], (fs::path(argv[2]) / "build").string()};
  } else if (argc == 6 && (std::strcmp(argv[4], "learn") == 0 || std::strcmp(argv[4], "private") == 0)) {
    out = {argv[1], argv[2], argv[3], argv[4], argv[5]};
  } else {
    return false;
  }
  // The schema name becomes part of a file name, so a slash would make it point outside the build
  // directory.
  return !out.dictionaryDir.empty() && !out.userDir.empty() && !out.schema.empty() &&
         !out.buildDir.empty() && out.schema.find('/') == std::string::npos;
}

bool prepareSchema(const workerArguments& arguments) {
  std::error_code ec;
  if (!fs::is_directory(arguments.dictionaryDir, ec) || !fs::is_directory(arguments.userDir, ec)) {
    return false;
  }
  fs::create_directories(arguments.buildDir, ec);
  // The error code decides, not the return value: create_directories() also returns false when the
  // directory already exists.
  if (ec) return false;
  RimeTraits traits = makeTraits(arguments);
  RimeApi* api = rime_get_api();
  api->setup(&traits);
  api->deployer_initialize(&traits);
  // The workspace update compiles default.yaml and every schema of its (patched) schema list
  // together with the schemas they depend on (the reverse-lookup dictionaries).
  const bool deployed = api->deploy();
  api->finalize();
  // Success needs both the deployer's result and this schema's compiled file, since the result
  // alone does not name the schema. finalize() has run by then on either outcome.
  return deployed && nonEmptyFile(fs::path(arguments.buildDir) / (arguments.schema + ".schema.yaml"));
}

// Each early return leaves session_ at 0, which is how ready() reports failure; nothing is thrown
// for missing data.
rimeSession::rimeSession(const workerArguments& arguments)
    : learn_(arguments.mode == "learn"), userDir_(arguments.userDir) {
  std::error_code ec;
  // Sessions run on compiled data only: compiling here would take seconds and write into a
  // directory that other sessions share.
  if (!fs::is_directory(arguments.dictionaryDir, ec) || !fs::is_directory(arguments.userDir, ec) ||
      !nonEmptyFile(fs::path(arguments.buildDir) / (arguments.schema + ".schema.yaml")) ||
      !nonEmptyFile(fs::path(arguments.buildDir) / "default.yaml")) {
    return;
  }
  RimeTraits traits = makeTraits(arguments);
  api_ = rime_get_api();
  api_->setup(&traits);
  api_->initialize(&traits);
  // Set apart from session_ so that finish() still finalizes the engine when creating the session
  // or selecting the schema fails.
  initialized_ = true;
  const RimeSessionId session = api_->create_session();
  if (session == 0) return;
  char current[256] = {};
  // The engine is asked which schema is really active, and a name other than the requested one
  // counts as failure.
  if (!api_->select_schema(session, arguments.schema.c_str()) ||
      !api_->get_current_schema(session, current, sizeof current) || arguments.schema != current) {
    // Must be destroyed here because session_ was never set and finish() would not know of it.
    api_->destroy_session(session);
    return;
  }
  session_ = session;
}

rimeSession::~rimeSession() { finish(); }

// May run twice, as the destructor calls it again: each step clears its own marker first. Without
// initialized_ no file is touched, so a session that never started deletes nothing.
void rimeSession::finish() {
  if (session_ != 0) {
    api_->destroy_session(session_);
    session_ = 0;
  }
  if (initialized_) {
    // Closes the user dictionaries, which writes what a learning session learned.
    api_->finalize();
    initialized_ = false;
    if (!learn_) {
      // A private session keeps nothing it may have learned.
      std::error_code ec;
      // Runs after finalize(), when the dictionaries are closed; deleting earlier would leave the
      // engine able to write them again. An unreadable directory gives an empty loop.
      for (const auto& entry : fs::directory_iterator(userDir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".userdb") != std::string::npos) fs::remove_all(entry.path(), ec);
      }
    }
  }
}

// Fetching a commit also removes it from the engine, so each text is reported once. The text is
// copied before free_commit() releases it; no pending commit gives an empty string.
std::string rimeSession::takeCommit() {
  std::string text;
  RIME_STRUCT(RimeCommit, commit);
  if (api_->get_commit(session_, &commit)) {
    if (commit.text != nullptr) text = commit.text;
    api_->free_commit(&commit);
  }
  return text;
}

// `commit` is written only when at least one character was consumed. Malformed hex or UTF-8 is
// refused before any key reaches the engine.
bool rimeSession::feedText(const std::string& hex, std::string& commit) {
  const auto bytes = decodeHex(hex);
  if (!bytes || bytes->empty()) return false;
  const auto codePoints = decodeUtf8(*bytes);
  if (!codePoints) return false;
  bool anyConsumed = false;
  std::string raw;  // the characters the engine did not take, in typing order with its commits
  for (const char32_t cp : *codePoints) {
    const int keysym = keysymOf(cp);
    const bool consumed = keysym != 0 && api_->process_key(session_, keysym, 0);
    // Collected after every key, not once at the end: if a key makes the engine commit but is not
    // taken itself, the commit must stand before that character.
    raw += takeCommit();
    if (consumed) {
      anyConsumed = true;
    } else {
      raw += encodeUtf8(cp);
    }
  }
  // When the engine took none of the text, the editor inserts it itself.
  if (anyConsumed) commit = std::move(raw);
  return anyConsumed;
}

std::string rimeSession::initialState() { return state(true, "", 0, false); }

std::string rimeSession::handle(const std::string& line) {
  const size_t tab = line.find('\t');
  const std::string command = line.substr(0, tab);
  // Without a tab the whole line is the command and the argument is empty, which parseCount() and
  // feedText() reject.
  const std::string argument = tab == std::string::npos ? "" : line.substr(tab + 1);

  if (command == "text") {
    std::string commit;
    const bool consumed = feedText(argument, commit);
    return state(consumed, commit, 0, false);
  }
  if (command == "key") {
    const auto keysym = parseCount(argument);
    const bool consumed = keysym && *keysym > 0 && api_->process_key(session_, static_cast<int>(*keysym), 0);
    return state(consumed, takeCommit(), 0, false);
  }
  if (command == "more") {
    const auto first = parseCount(argument);
    if (!first) return state(false, "", 0, false);
    // Leaves the engine untouched and only lists candidates from the given index on.
    return state(true, "", *first, true);
  }
  if (command == "select") {
    const auto index = parseCount(argument);
    // The index counts from the start of the whole list, so ids delivered by "more" work here too.
    const bool consumed = index && api_->select_candidate(session_, *index);
    return state(consumed, takeCommit(), 0, false);
  }
  if (command == "cursor") {
    const auto position = parseCount(argument);
    if (!position) return state(false, "", 0, false);
    const char* input = api_->get_input(session_);
    const std::string reading = input != nullptr ? input : "";
    // The protocol counts code points while librime's caret counts bytes. A position past the end
    // lands at the end.
    api_->set_caret_pos(session_, byteOffsetOf(reading, *position));
    return state(true, "", 0, false);
  }
  if (command == "commit") {
    const bool consumed = api_->commit_composition(session_);
    return state(consumed, takeCommit(), 0, false);
  }
  if (command == "reset") {
    api_->clear_composition(session_);
    return state(true, "", 0, false);
  }
  // "state", "stop-toggle" (there is no key toggling in Chinese) and anything unknown: report.
  return state(command == "state", "", 0, false);
}

// `firstCandidate` is the list index to start from. `append` marks the answer as a continuation of
// candidates already delivered.
std::string rimeSession::state(bool consumed, const std::string& commit, size_t firstCandidate, bool append) {
  std::string preedit;
  RIME_STRUCT(RimeContext, context);
  if (api_->get_context(session_, &context)) {
    if (context.composition.preedit != nullptr) preedit = context.composition.preedit;
    api_->free_context(&context);
  }
  const char* input = api_->get_input(session_);
  const std::string reading = input != nullptr ? input : "";
  const size_t cursor = codePointsIn(reading, api_->get_caret_pos(session_));

  // Stays null when there is no candidate list; a "more" request gets an empty array instead, so
  // it always receives an array.
  nlohmann::ordered_json candidates = nullptr;
  bool hasMore = false;
  RimeCandidateListIterator iterator = {};
  if (api_->candidate_list_from_index(session_, &iterator, static_cast<int>(firstCandidate))) {
    candidates = nlohmann::ordered_json::array();
    while (api_->candidate_list_next(&iterator)) {
      // Reaching this with ten entries means an eleventh exists. With exactly ten the loop ends by
      // itself and hasMore stays false.
      if (candidates.size() == pageSize) {
        hasMore = true;
        break;
      }
      // The id is the position in the whole list: a request from 10 yields 10 to 19, not 0 to 9.
      candidates.push_back({{"id", iterator.index},
                            {"text", iterator.candidate.text != nullptr ? iterator.candidate.text : ""},
                            {"comment", iterator.candidate.comment != nullptr ? iterator.candidate.comment : ""}});
    }
    api_->candidate_list_end(&iterator);
  } else if (append) {
    candidates = nlohmann::ordered_json::array();
  }

  nlohmann::ordered_json out = {
      {"session", ""},         {"revision", 0},      {"consumed", consumed},
      {"commit", commit},      {"preedit", preedit}, {"input", reading},
      {"cursor", cursor},      {"candidates", candidates},
      {"hasMore", hasMore},    {"appendCandidates", append},
  };
  // Indent -1 and JSON escaping keep the answer on one line. Invalid UTF-8 is replaced, where the
  // default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qiro::rime
