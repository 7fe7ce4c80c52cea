// The JSON reader: the DOM parser, the document parser and the syntax check agree on every
// input, a record decodes from whatever parses, and what parses writes out and reads back as
// the same value (compact and indented).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "helper/base/json_decode.h"
#include "helper/base/json_writer.h"

namespace {

using qiro::fuzz::scratchDirectory;

// A record with a field of every kind the reader offers, nested records and a record list.
struct sample {
  std::string name;
  bool flag = false;
  int64_t count = 0;
  int32_t small = 0;
  uint32_t size = 0;
  double weight = 0;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  nlohmann::json raw;
  std::string innerCode;
  struct item {
    std::string word;
    int64_t score = 0;
  };
  std::vector<item> items;
};

template <class Reader>
void declare(Reader& r, sample& s) {
  r.field("name", s.name)
      .field("flag", s.flag)
      .field("count", s.count)
      .field("small", s.small)
      .field("size", s.size)
      .field("weight", s.weight)
      .field("tags", s.tags)
      .field("counts", s.counts)
      .record("inner", "innerRecord", [&s](Reader& inner) { inner.field("code", s.innerCode); })
      .template records<sample::item>("items", "itemRecord", s.items, [](Reader& e, sample::item& i) {
        e.field("word", i.word).field("score", i.score);
      });
}

template <class Json>
void checkRoundTrip(const Json& value) {
  for (const bool indent : {false, true}) {
    auto written = indent ? qiro::goJSONIndent(value) : qiro::goJSON(value);
    FUZZ_CHECK(written.has_value(), written.error().message());
    auto length = qiro::goJSONLength(value, indent);
    FUZZ_CHECK(length && *length == written->size(), *written);
    auto again = qiro::parseJSON(*written);
    FUZZ_CHECK(again.has_value(), again.error().message() + " in " + *written);
    FUZZ_CHECK(*again == nlohmann::json(value), *written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)scratchDirectory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto dom = qiro::parseJSON(text);
  auto ordered = qiro::parseOrderedJSON(text);
  auto document = qiro::parseJSONDocument(text);
  auto syntax = qiro::checkJSONSyntax(text);

  FUZZ_CHECK(dom.has_value() == ordered.has_value(), "DOM and ordered DOM disagree");
  FUZZ_CHECK(dom.has_value() == document.has_value(), "DOM and document disagree");
  if (!dom) {
    FUZZ_CHECK(dom.error().message() == document.error().message(),
               dom.error().message() + " | " + document.error().message());
    FUZZ_CHECK(dom.error().message() == ordered.error().message(), dom.error().message());
    // Only a number beyond double's range fails after the grammar has passed.
    if (syntax) FUZZ_CHECK(dom.error().message().starts_with("json: cannot unmarshal number"), dom.error().message());
    else FUZZ_CHECK(syntax.error().message() == dom.error().message(),
                    syntax.error().message() + " | " + dom.error().message());
    return 0;
  }
  FUZZ_CHECK(syntax.has_value(), syntax.error().message());

  // The three readings hold the same value.
  FUZZ_CHECK(document->root().toJSON<nlohmann::json>() == *dom, "document differs from the DOM");
  FUZZ_CHECK(nlohmann::json(*ordered) == *dom, "ordered DOM differs from the DOM");
  checkRoundTrip(*dom);
  checkRoundTrip(*ordered);

  // Records decode from the document and from both DOMs (the ordered one refusing unknown keys)
  // without a crash or a sanitizer report.
  sample fromDocument, fromDOM, fromOrdered;
  qiro::recordReader byDocument("sample");
  declare(byDocument, fromDocument);
  (void)byDocument.decode(*document);
  qiro::recordReader byDOM("sample");
  declare(byDOM, fromDOM);
  (void)byDOM.decode(*dom);
  qiro::orderedRecordReader byOrdered("sample", true);
  declare(byOrdered, fromOrdered);
  (void)byOrdered.decode(*ordered);

  document->wipe();
  FUZZ_CHECK(document->root().type() == qiro::jsonDocument::kind::null, "wiped document is not null");
  return 0;
}
