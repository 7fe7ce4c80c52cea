#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "siblings/engine/dictionary_engine.h"

namespace qiro::engine {

// The request layer of qiro-keyboard-engine: one request line in, one reply line out.
class engineServer {
 public:
  // Loads every dictionary; pairs are "CODE=PATH", several codes may name one path, which is
  // then loaded once.
  static result<std::unique_ptr<engineServer>> load(const std::vector<std::string>& pairs);

  // The reply to one request line (without its line feed), without a line feed either:
  // "OK\t<json>" or "ERROR\t<text>". The returned view stays valid until the next call.
  std::string_view answer(std::string_view line);

 private:
  engineServer() = default;
  dictionaryEngine* engineFor(std::string_view code);

  std::map<std::string, std::shared_ptr<dictionaryEngine>, std::less<>> engines_;
  std::string reply_;
  std::vector<scoredText> words_;
  wordAnalysis analysis_;
};

}  // namespace qiro::engine
