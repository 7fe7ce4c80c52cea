/*
 * Turns one tab-separated SWIPE3 line into one reply line. load() fills a map from language codes
 * to decoders once; answer() then checks the fields, parses the gesture, takes the last word of
 * the context and writes the decoder's ranking as JSON. Errors and results alike are built in the
 * one buffer reply_, so a server handles one line at a time.
 */
#include "siblings/swipe/swipe_server.h"
#include "siblings/engine/line_server.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "helper/base/json_writer.h"
#include "siblings/engine/word_text.h"

namespace qiro::swipe {

namespace {

constexpr size_t maxKeysBytes = 8192;
constexpr size_t maxTimingBytes = 16384;

// The last word of the context, without the punctuation around it.
std::string_view lastWord(std::string_view context) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto clinging = [](char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '"' || c == '(' ||
           c == ')';
  };
  while (!context.empty() && space(context.back())) context.remove_suffix(1);
  size_t start = context.size();
  while (start > 0 && !space(context[start - 1])) --start;
  std::string_view word = context.substr(start);
  // A finished sentence says nothing about the next word: "thanks." gives an empty view, so no
  // follower bonus applies, while "thanks," only loses its comma.
  if (!word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!')) return {};
  while (!word.empty() && clinging(word.front())) word.remove_prefix(1);
  while (!word.empty() && clinging(word.back())) word.remove_suffix(1);
  return word;
}

}  // namespace

result<std::unique_ptr<swipeServer>> swipeServer::load(const std::vector<std::string>& pairs) {
  std::unique_ptr<swipeServer> server(new swipeServer());
  // Needed only while loading: codes that name the same path text share one decoder. Two spellings
  // of one path count as different and are loaded separately.
  std::map<std::string, std::shared_ptr<const swipeDecoder>> byPath;
  for (const std::string& pair : pairs) {
    // Only the first equals sign splits, so "EN=a=b" means code EN and path "a=b".
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) {
      return fail("invalid dictionary \"" + pair + "\": expected CODE=PATH");
    }
    const std::string code = pair.substr(0, eq), path = pair.substr(eq + 1);
    if (server->decoders_.contains(code)) return fail("dictionary " + code + " given twice");
    // The reference creates an empty entry for a new path, and the assignment below fills it for
    // later pairs.
    auto& decoder = byPath[path];
    if (!decoder) {
      auto index = engine::dictionaryIndex::open(path);
      if (!index) return wrapped(index.error(), "load " + path);
      decoder = std::make_shared<const swipeDecoder>(std::move(*index));
    }
    server->decoders_.emplace(code, decoder);
  }
  return server;
}

std::string_view swipeServer::answer(std::string_view line) {
  std::array<std::string_view, 8> fields;
  const size_t count = engine::splitRequestFields(line, fields);
  // The name comes before the field count, so a request of another kind is called unknown however
  // many fields it has.
  if (fields[0] != "SWIPE3") return reply_.assign("ERROR\tunknown request");
  if (count != fields.size()) return reply_.assign("ERROR\tmalformed request");
  const std::string_view code = fields[1];
  size_t limit = 0;
  if (!engine::parseRequestLimit(fields[2], limit)) return reply_.assign("ERROR\tinvalid limit");
  // Both flags must be well-formed but have no influence on the answer.
  for (const size_t flag : {3u, 4u}) {
    if (fields[flag] != "0" && fields[flag] != "1") return reply_.assign("ERROR\tinvalid flag");
  }
  if (!engine::validUtf8(fields[5])) return reply_.assign("ERROR\tinvalid context");
  if (fields[6].size() > maxKeysBytes || fields[7].empty() || fields[7].size() > maxTimingBytes) {
    return reply_.assign("ERROR\tgesture too long");
  }
  const auto decoder = decoders_.find(code);
  if (decoder == decoders_.end()) {
    reply_.assign("ERROR\tunknown language ");
    // The code is raw request text; it is echoed only as valid UTF-8, else the message ends after
    // "language ".
    if (engine::validUtf8(code)) reply_ += code;
    return reply_;
  }
  auto g = parseGesture(fields[6], fields[7]);
  if (!g) return reply_.assign("ERROR\t" + g.error().message());

  const auto candidates = decoder->second->decode(*g, lastWord(fields[5]), limit);
  // Without candidates the loop adds nothing and the reply is an empty JSON array.
  reply_.assign("OK\t[");
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) reply_ += ',';
    reply_ += "{\"word\":";
    appendGoJSONString(reply_, candidates[i].word);
    reply_ += ",\"score\":" + std::to_string(candidates[i].score) + ",\"language\":";
    appendGoJSONString(reply_, code);
    reply_ += '}';
  }
  reply_ += ']';
  return reply_;
}

}  // namespace qiro::swipe
