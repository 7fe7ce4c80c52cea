/*
 * Turns one request line into one reply line. The fields are split and checked in turn, the model
 * is asked only once they have all passed, and its suggestions are written by hand as a JSON
 * object. Every reply, refusals included, is built in the member reply_, so one server object
 * works on one request at a time.
 */
#include "siblings/prediction/prediction_server.h"
#include "siblings/engine/line_server.h"

#include <array>
#include <cmath>

#include "helper/base/decimal.h"
#include "helper/base/json_writer.h"
#include "siblings/engine/word_text.h"

namespace qiro::prediction {

namespace {

// An infinite or NaN number is refused here even when readDouble reports ok.
bool parseDecision(std::string_view text, double& value) {
  return readDouble(text, value) == decimalRead::ok && std::isfinite(value);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view predictionServer::answer(std::string_view line) {
  std::array<std::string_view, 4> fields;
  const size_t count = engine::splitRequestFields(line, fields);
  // The fields start as empty views and the verb is tested before the count, so a short line with
  // a foreign verb is answered "unknown request", not "malformed request".
  if (fields[0] != "PREDICT") return reply_.assign("ERROR\tunknown request");
  if (count != fields.size()) return reply_.assign("ERROR\tmalformed request");
  if (!engine::validUtf8(fields[1]) || !engine::validUtf8(fields[2])) {
    return reply_.assign("ERROR\tinvalid text");
  }
  double decision = 0;
  if (!parseDecision(fields[3], decision)) return reply_.assign("ERROR\tinvalid decision value");

  const prediction p = model_.predict(fields[1], trimmed(fields[2]), decision, suggestionLimit);
  reply_.assign("OK\t{\"mode\":");
  appendGoJSONString(reply_, p.autocorrect ? "autocorrect" : "predict");
  reply_ += ",\"suggestions\":[";
  for (size_t i = 0; i < p.suggestions.size(); ++i) {
    if (i) reply_ += ',';
    reply_ += "{\"word\":";
    appendGoJSONString(reply_, p.suggestions[i].word);
    reply_ += ",\"probability\":";
    appendGoFloat(reply_, p.suggestions[i].probability);  // always finite
    reply_ += '}';
  }
  reply_ += "]}";
  return reply_;
}

}  // namespace qiro::prediction
