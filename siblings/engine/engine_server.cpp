/*
 * Answers dictionary requests, one line at a time, with a status word and JSON. load builds the
 * table from language codes to engines, and answer then splits a line, checks its fields, looks up
 * the engine and writes what it returns into a reply. The reply, word list and analysis are
 * members reused from call to call, which spares allocations but means that one server must not
 * answer two requests at once. An error in a request becomes an ERROR reply and leaves the server
 * ready for the next line.
 */
#include "siblings/engine/engine_server.h"
#include "siblings/engine/line_server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "siblings/engine/word_text.h"

namespace qiro::engine {

namespace {

// The largest limit served; the keyboard asks for at most 20.

void appendJsonString(std::string& out, std::string_view text) {
  // Bytes from 0x80 up are copied as they are, so the output is valid JSON only if the text is
  // valid UTF-8.
  out += '"';
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall under the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of room
  // and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

result<std::unique_ptr<engineServer>> engineServer::load(const std::vector<std::string>& pairs) {
  std::unique_ptr<engineServer> server(new engineServer());
  std::map<std::string, std::shared_ptr<dictionaryEngine>> byPath;
  for (const std::string& pair : pairs) {
    // The first '=' divides the pair, so a path may contain others: "EN=a=b" gives the path "a=b".
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return fail("invalid dictionary \"" + pair + "\": expected CODE=PATH");
    }
    std::string code = pair.substr(0, eq);
    const std::string path = pair.substr(eq + 1);
    if (server->engines_.contains(code)) return fail("dictionary for " + code + " given twice");
    // Creates an empty entry for a new path. Paths are compared as text, so two spellings of one
    // file are loaded separately.
    auto& engine = byPath[path];
    if (!engine) {
      auto index = dictionaryIndex::open(path);
      if (!index) return wrapped(index.error(), "load dictionary " + code);
      engine = std::make_shared<dictionaryEngine>(std::move(*index));
    }
    server->engines_.emplace(std::move(code), engine);
  }
  if (server->engines_.empty()) return fail("no dictionaries given");
  return server;
}

// The map's transparent comparison finds a string_view without building a string. The engine stays
// owned by engines_.
dictionaryEngine* engineServer::engineFor(std::string_view code) {
  const auto it = engines_.find(code);
  return it == engines_.end() ? nullptr : it->second.get();
}

std::string_view engineServer::answer(std::string_view line) {
  reply_.clear();
  auto error = [&](std::string_view text) -> std::string_view {
    reply_ = "ERROR\t";
    reply_ += text;
    return reply_;
  };
  std::array<std::string_view, 4> f;
  const size_t count = splitRequestFields(line, f);
  const std::string_view command = f[0];
  size_t want;
  if (command == "SUGGEST" || command == "ANALYZE") {
    want = 4;
  } else if (command == "TOP" || command == "CORRECT") {
    want = 3;
  } else {
    return error("unknown request");
  }
  // Catches extra fields as well as missing ones.
  if (count != want) return error("malformed request");
  dictionaryEngine* engine = engineFor(f[1]);
  if (engine == nullptr) return error("unknown language");
  // CORRECT has no limit field: its f[2] is the word, so the limit is not parsed.
  size_t limit = 1;
  if (command != "CORRECT" && !parseRequestLimit(f[2], limit)) return error("invalid limit");
  const std::string_view word = command == "CORRECT" ? f[2] : command == "TOP" ? std::string_view() : f[3];
  // Must come before any output, because appendJsonString passes non-ASCII bytes through
  // unchecked.
  if (!validUtf8(word)) return error("invalid word");

  const std::string_view code = f[1];
  reply_ = "OK\t";
  // Writes words_, so suggest or top has to fill it first.
  auto appendWords = [&] {
    reply_ += '[';
    for (size_t i = 0; i < words_.size(); ++i) {
      if (i > 0) reply_ += ',';
      appendJsonString(reply_, words_[i].word);
    }
    reply_ += ']';
  };
  if (command == "SUGGEST") {
    engine->suggest(word, limit, words_);
    appendWords();
  } else if (command == "TOP") {
    engine->top(limit, words_);
    appendWords();
  } else if (command == "CORRECT") {
    appendJsonString(reply_, engine->correct(word));
  } else {
    engine->analyze(word, limit, analysis_);
    auto appendScored = [&](const std::vector<scoredText>& list) {
      reply_ += '[';
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) reply_ += ',';
        reply_ += "{\"word\":";
        appendJsonString(reply_, list[i].word);
        reply_ += ",\"score\":";
        appendInt(reply_, list[i].score);
        reply_ += ",\"language\":";
        // Taken from the request, since one engine may serve several codes.
        appendJsonString(reply_, code);
        reply_ += '}';
      }
      reply_ += ']';
    };
    reply_ += "{\"known\":";
    reply_ += analysis_.known ? "true" : "false";
    reply_ += ",\"knownScore\":";
    appendInt(reply_, analysis_.knownScore);
    reply_ += ",\"suggestions\":";
    appendScored(analysis_.suggestions);
    reply_ += ",\"corrections\":";
    appendScored(analysis_.corrections);
    reply_ += ",\"phrases\":[";
    for (size_t i = 0; i < analysis_.phrases.size(); ++i) {
      if (i > 0) reply_ += ',';
      appendJsonString(reply_, analysis_.phrases[i]);
    }
    reply_ += "]}";
  }
  return reply_;
}

}  // namespace qiro::engine
