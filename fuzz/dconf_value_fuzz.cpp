// The dconf value reader and writer: the text of a read is the tool's output without the blanks
// around it, and a string written with quoteDconfString reads back, through GLib's own parser
// of dconf's text format, as the same string.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/utf8.h"
#include "helper/service/settings.h"

namespace {

constexpr std::string_view blanks = " \t\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);

  const std::string_view text = qiro::trimDconfOutput(output);
  FUZZ_CHECK(text.empty() || (blanks.find(text.front()) == std::string_view::npos &&
                              blanks.find(text.back()) == std::string_view::npos),
             std::string(text));
  FUZZ_CHECK(output.find(text) != std::string_view::npos, "the text is not part of the output");
  if (text.empty()) FUZZ_CHECK(output.find_first_not_of(blanks) == std::string_view::npos, "text lost");

  // GVariant strings hold valid UTF-8 without NUL; dconf refuses anything else before we could.
  if (!qiro::validUTF8(output) || output.find('\0') != std::string_view::npos) return 0;
  const std::string quoted = qiro::quoteDconfString(output);
  GError* failure = nullptr;
  GVariant* value = g_variant_parse(G_VARIANT_TYPE_STRING, quoted.c_str(), nullptr, nullptr, &failure);
  if (value == nullptr) {
    const std::string message = failure->message;
    g_error_free(failure);
    FUZZ_CHECK(false, quoted + ": " + message);
  }
  const std::string back = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  FUZZ_CHECK(back == output, quoted + " reads back as " + back);
  return 0;
}
