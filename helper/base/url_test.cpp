#include "helper/base/url.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

// The non-empty fields of u, "name=value" separated by spaces, for compact expectations.
std::string describe(const urlRecord& u) {
  std::string out;
  const auto add = [&out](std::string_view name, std::string_view value) {
    if (!out.empty()) out.push_back(' ');
    out.append(name).append("=").append(value);
  };
  if (!u.scheme.empty()) add("scheme", u.scheme);
  if (!u.opaque.empty()) add("opaque", u.opaque);
  if (u.user) add("user", u.user->username + (u.user->passwordSet ? "|" + u.user->password : ""));
  if (!u.host.empty()) add("host", u.host);
  if (!u.path.empty()) add("path", u.path);
  if (!u.rawPath.empty()) add("rawPath", u.rawPath);
  if (u.omitHost) add("omitHost", "1");
  if (u.forceQuery) add("forceQuery", "1");
  if (!u.rawQuery.empty()) add("rawQuery", u.rawQuery);
  if (!u.fragment.empty()) add("fragment", u.fragment);
  if (!u.rawFragment.empty()) add("rawFragment", u.rawFragment);
  return out;
}

TEST(UrlTest, ParseSplitsEveryPart) {
  struct parseCase {
    std::string input;
    std::string fields;   // describe() of the result
    std::string printed;  // toString of the result
  };
  const parseCase cases[] = {
      {"http://www.google.com", "scheme=http host=www.google.com", "http://www.google.com"},
      {"http://www.google.com/", "scheme=http host=www.google.com path=/", "http://www.google.com/"},
      {"HTTPS://Example.com/a", "scheme=https host=Example.com path=/a", "https://Example.com/a"},
      {"http://www.google.com/file%20one%26two",
       "scheme=http host=www.google.com path=/file one&two rawPath=/file%20one%26two",
       "http://www.google.com/file%20one%26two"},
      {"http://www.google.com/?", "scheme=http host=www.google.com path=/ forceQuery=1", "http://www.google.com/?"},
      {"http://www.google.com/?foo=bar?", "scheme=http host=www.google.com path=/ rawQuery=foo=bar?",
       "http://www.google.com/?foo=bar?"},
      {"http://user:password@google.com", "scheme=http user=user|password host=google.com",
       "http://user:password@google.com"},
      {"http://j@ne:password@google.com", "scheme=http user=j@ne|password host=google.com",
       "http://j%40ne:password@google.com"},
      {"http://jane:@google.com", "scheme=http user=jane| host=google.com", "http://jane:@google.com"},
      {"http://jane@google.com", "scheme=http user=jane host=google.com", "http://jane@google.com"},
      {"mailto:webmaster@golang.org", "scheme=mailto opaque=webmaster@golang.org", "mailto:webmaster@golang.org"},
      {"/foo?query=http://bad", "path=/foo rawQuery=query=http://bad", "/foo?query=http://bad"},
      {"//foo", "host=foo", "//foo"},
      {"///threeslashes", "path=///threeslashes", "///threeslashes"},
      {"file:///home/adg/rabbits", "scheme=file path=/home/adg/rabbits", "file:///home/adg/rabbits"},
      {"file:/a/b", "scheme=file path=/a/b omitHost=1", "file:/a/b"},
      {"http://[fe80::1%25en0]:8080/", "scheme=http host=[fe80::1%en0]:8080 path=/", "http://[fe80::1%25en0]:8080/"},
      {"http://[fe80::1%25%65%6e%301-._~]/", "scheme=http host=[fe80::1%en01-._~] path=/",
       "http://[fe80::1%25en01-._~]/"},
      {"http://192.168.0.1:/", "scheme=http host=192.168.0.1: path=/", "http://192.168.0.1:/"},
      {"http://www.google.com/?q=go+language#foo%26bar",
       "scheme=http host=www.google.com path=/ rawQuery=q=go+language fragment=foo&bar rawFragment=foo%26bar",
       "http://www.google.com/?q=go+language#foo%26bar"},
      {"http://x/#a b", "scheme=http host=x path=/ fragment=a b rawFragment=a b", "http://x/#a%20b"},
      {"a/b:c", "path=a/b:c", "a/b:c"},
      {"./this:that", "path=./this:that", "./this:that"},
      {"this:that", "scheme=this opaque=that", "this:that"},
      {"*", "path=*", "*"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parseURL(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().message();
    EXPECT_EQ(describe(*parsed), c.fields) << c.input;
    EXPECT_EQ(parsed->toString(), c.printed) << c.input;
  }
}

TEST(UrlTest, ParseErrorsReadAsGo) {
  struct errorCase {
    std::string input;
    std::string message;
  };
  const errorCase cases[] = {
      {"1:x", R"(parse "1:x": first path segment in URL cannot contain colon)"},
      {"a:b/c:d", ""},  // a scheme: valid
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://host:8x/", R"(parse "http://host:8x/": invalid port ":8x" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"%gh&%ij", R"(parse "%gh&%ij": invalid URL escape "%gh")"},
      {"/a%", R"(parse "/a%": invalid URL escape "%")"},
      {"/a%4", R"(parse "/a%4": invalid URL escape "%4")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://user^:passwd@host/", R"(parse "http://user^:passwd@host/": net/url: invalid userinfo)"},
      {"http://x\ny/", R"(parse "http://x\ny/": net/url: invalid control character in URL)"},
      {"http://x\x7f", R"(parse "http://x\x7f": net/url: invalid control character in URL)"},
      // The part before the fragment is named when it fails; the whole text when the fragment does.
      {"1:x#frag", R"(parse "1:x": first path segment in URL cannot contain colon)"},
      {"/ok#%zz", R"(parse "/ok#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseURL(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.input;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message(), c.message) << c.input;
  }
}

TEST(UrlTest, ParseRequestURIWantsAnAbsoluteURLOrPath) {
  EXPECT_EQ(parseRequestURI("x").error().message(), R"(parse "x": invalid URI for request)");
  EXPECT_EQ(parseRequestURI("").error().message(), R"(parse "": empty url)");
  EXPECT_EQ(parseRequestURI("1:x").error().message(), R"(parse "1:x": invalid URI for request)");

  // No fragment: '#' stays in the path and is escaped when printed.
  const auto hash = parseRequestURI("/foo#bar");
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->path, "/foo#bar");
  EXPECT_EQ(hash->fragment, "");
  EXPECT_EQ(hash->toString(), "/foo%23bar");

  // Without a scheme "//" does not start an authority.
  const auto slashes = parseRequestURI("//host/p");
  ASSERT_TRUE(slashes.has_value());
  EXPECT_EQ(slashes->host, "");
  EXPECT_EQ(slashes->path, "//host/p");

  const auto full = parseRequestURI("https://h:443/p?q=1");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->host, "h:443");
  EXPECT_EQ(full->rawQuery, "q=1");
}

TEST(UrlTest, HostnameAndPort) {
  struct hostCase {
    std::string host;
    std::string hostname;
    std::string port;
  };
  const hostCase cases[] = {
      {"localhost:8080", "localhost", "8080"},
      {"localhost", "localhost", ""},
      {"[::1]:8080", "::1", "8080"},
      {"[::1]", "::1", ""},
      {"[::1]:", "::1", ""},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"[fe80::1%en0]:8080", "fe80::1%en0", "8080"},
      {"foo:bar", "foo:bar", ""},
  };
  for (const auto& c : cases) {
    urlRecord u;
    u.host = c.host;
    EXPECT_EQ(u.hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.port(), c.port) << c.host;
  }
}

TEST(UrlTest, EscapingFollowsThePartsRules) {
  EXPECT_EQ(pathEscape("my/cool+blog&about,stuff"), "my%2Fcool+blog&about%2Cstuff");
  EXPECT_EQ(queryEscape("my/cool+blog&about,stuff"), "my%2Fcool%2Bblog%26about%2Cstuff");
  EXPECT_EQ(pathEscape("one two.tar.gz"), "one%20two.tar.gz");
  EXPECT_EQ(queryEscape("one two"), "one+two");
  EXPECT_EQ(pathEscape("a?b;c:d@e=f$g~h_i-j.k"), "a%3Fb%3Bc:d@e=f$g~h_i-j.k");
  EXPECT_EQ(pathEscape("\xC3\xA9%#"), "%C3%A9%25%23");
  EXPECT_EQ(queryEscape(""), "");

  EXPECT_EQ(queryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(pathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(pathUnescape("%C3%a9").value(), "\xC3\xA9");
  EXPECT_EQ(pathUnescape("%zzzzz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(pathUnescape("123%45%6").error().message(), R"(invalid URL escape "%6")");
  EXPECT_EQ(queryUnescape("%").error().message(), R"(invalid URL escape "%")");
}

TEST(UrlTest, ResolveReferenceFollowsRfc3986Examples) {
  const auto base = parseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"a%20b", "http://a/b/c/a%20b"},
  };
  for (const auto& [reference, want] : cases) {
    const auto ref = parseURL(reference);
    ASSERT_TRUE(ref.has_value()) << reference;
    EXPECT_EQ(base->resolveReference(*ref).toString(), want) << reference;
  }

  // A base path without a trailing slash loses its last element; with one it keeps it.
  const auto packs = parseURL("https://h/packs");
  const auto archive = parseURL("x.tar.gz");
  EXPECT_EQ(packs->resolveReference(*archive).toString(), "https://h/x.tar.gz");
  auto slashed = *packs;
  slashed.path += "/";
  EXPECT_EQ(slashed.resolveReference(*archive).toString(), "https://h/packs/x.tar.gz");
}

TEST(UrlTest, JoinPathCleansAndKeepsTrailingSlash) {
  struct joinCase {
    std::string base;
    std::vector<std::string> elements;
    std::string want;
  };
  const joinCase cases[] = {
      {"https://go.googlesource.com", {"go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/a/b/c", {"../../../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"go/"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com/", {}, "https://go.googlesource.com/"},
      {"https://go.googlesource.com/a%2fb", {"c"}, "https://go.googlesource.com/a%2fb/c"},
      {"a", {"../../b"}, "b"},
      {"https://h/x", {"a", "", "b/"}, "https://h/x/a/b/"},
  };
  for (const auto& c : cases) {
    const auto base = parseURL(c.base);
    ASSERT_TRUE(base.has_value()) << c.base;
    EXPECT_EQ(base->joinPath(c.elements).toString(), c.want) << c.base;
  }
}

TEST(UrlTest, GoQuoteEscapesAsStrconvQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01", 2), R"("\x00\x01")"},
      {"\x7f\xff", R"("\x7f\xff")"},
      {"\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xC2\xA0\xE2\x80\x8B\xEE\x80\x80", R"("\u00a0\u200b\ue000")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(goQuote(input), want) << want;
}

}  // namespace
}  // namespace qiro
