// The Go-compatible writer on values no parser would produce: strings of any bytes and floats
// of any bit pattern. Every string reads back as its bytes with each invalid one replaced by
// U+FFFD and never shows a raw '<', '>', '&', U+2028 or U+2029; every finite float reads back as
// the same double; NaN and the infinities are refused.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"
#include "helper/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(4096);

  std::string quoted;
  qiro::appendGoJSONString(quoted, text);
  FUZZ_CHECK(qiro::validUTF8(quoted), quoted);
  for (std::string_view banned : {"<", ">", "&", "\u2028", "\u2029"}) {
    FUZZ_CHECK(quoted.find(banned) == std::string::npos, quoted);
  }
  auto read = qiro::parseJSON(quoted);
  FUZZ_CHECK(read && read->is_string(), quoted);
  FUZZ_CHECK(read->get<std::string>() == qiro::replaceInvalidPerByte(text), quoted);

  // The same string as a key and a value, compact and indented, through a record.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object[qiro::replaceInvalidPerByte(text)] = text;
  auto written = qiro::goJSONIndent(object);
  FUZZ_CHECK(written.has_value(), written.error().message());
  auto again = qiro::parseJSON(*written);
  FUZZ_CHECK(again && again->is_object() && again->size() == 1, *written);
  FUZZ_CHECK(again->begin().value() == qiro::replaceInvalidPerByte(text), *written);

  while (input.remaining_bytes() >= sizeof(double)) {
    const double value = input.ConsumeFloatingPoint<double>();
    uint64_t bits = input.ConsumeIntegral<uint64_t>();
    double raw;
    std::memcpy(&raw, &bits, sizeof raw);
    for (const double number : {value, raw}) {
      std::string out;
      const bool ok = qiro::appendGoFloat(out, number);
      FUZZ_CHECK(ok == std::isfinite(number), out);
      if (!ok) {
        FUZZ_CHECK(out.empty(), out);
        FUZZ_CHECK(!qiro::goJSON(nlohmann::json(number)).has_value(), "a non-finite float was written");
        continue;
      }
      auto parsed = qiro::parseJSON(out);
      FUZZ_CHECK(parsed && parsed->is_number(), out);
      const double back = parsed->get<double>();
      FUZZ_CHECK(back == number, out);
      auto viaDOM = qiro::goJSON(nlohmann::json(number));
      FUZZ_CHECK(viaDOM && *viaDOM == out, out);
    }
  }
  return 0;
}
