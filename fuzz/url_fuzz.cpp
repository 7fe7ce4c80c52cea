// The URL parser: both parse modes, every accessor of what parses, resolving against a fixed
// base and back, and the escape functions, whose unescaping inverts the escaping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "helper/base/url.h"

namespace {

// parse is the function that gave u.
void exercise(const qiro::urlRecord& u, qiro::result<qiro::urlRecord> (*parse)(std::string_view)) {
  const std::string text = u.toString();
  (void)u.hostname();
  (void)u.port();
  (void)u.escapedPath();
  (void)u.escapedFragment();
  (void)u.joinPath({"a", "../b", "c/"});
  static const qiro::urlRecord base = *qiro::parseURL("https://user@example.com:8443/dir/page?q=1#top");
  (void)base.resolveReference(u).toString();
  (void)u.resolveReference(base).toString();
  // Printing does not always parse back, in Go as here: a request URI keeps a '#' in its query,
  // a zone identifier takes raw non-ASCII bytes but refuses them escaped, and a path that starts
  // with "//" without a host prints as an authority. The starting corpus keeps one input of each. What
  // does parse back prints the same from then on.
  auto again = parse(text);
  if (again) {
    auto third = parse(again->toString());
    FUZZ_CHECK(third.has_value() && third->toString() == again->toString(), text + " -> " + again->toString());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = qiro::parseURL(text)) exercise(*u, qiro::parseURL);
  if (auto u = qiro::parseRequestURI(text)) exercise(*u, qiro::parseRequestURI);

  auto path = qiro::pathUnescape(qiro::pathEscape(text));
  FUZZ_CHECK(path && *path == text, "path escaping does not invert");
  auto query = qiro::queryUnescape(qiro::queryEscape(text));
  FUZZ_CHECK(query && *query == text, "query escaping does not invert");
  (void)qiro::pathUnescape(text);
  (void)qiro::queryUnescape(text);
  (void)qiro::goQuote(text);
  return 0;
}
