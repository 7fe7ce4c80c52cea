#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "helper/base/error.h"
#include "siblings/swipe/swipe_decoder.h"

namespace qiro::swipe {

// The request layer of qiro-keyboard-swipe: one SWIPE3 request line in, one reply line out.
class swipeServer {
 public:
  // Loads every dictionary; pairs are "CODE=PATH", several codes may name one path, which is
  // then loaded once. No pair at all is allowed (every language is then unknown).
  static result<std::unique_ptr<swipeServer>> load(const std::vector<std::string>& pairs);

  // The reply to one request line (without its line feed), without a line feed either:
  // "OK\t<json>" or "ERROR\t<text>". The returned view stays valid until the next call.
  std::string_view answer(std::string_view line);

 private:
  swipeServer() = default;

  std::map<std::string, std::shared_ptr<const swipeDecoder>, std::less<>> decoders_;
  std::string reply_;
};

}  // namespace qiro::swipe
