#include "helper/vault/credential_text.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(normalizeCredentialOriginTest, Cases) {
  const std::string longHost(2048 - 12, 'a');  // "https://" + host + ".com" is 2048 bytes
  const std::string appName(240, 'x');
  struct testCase {
    std::string text;
    std::string want;
  };
  const testCase cases[] = {
      {"", ""},
      {" \t ", ""},
      {"  example.com  ", "https://example.com"},
      {"Example.COM/login?next=1#top", "https://example.com"},
      {"HTTPS://Example.com:8443/path", "https://example.com:8443"},
      {"http://example.com:80/", "http://example.com:80"},
      {"https://[::1]/x", "https://::1"},
      {"app://Com.Example.App_1-x:99/path", "app://com.example.app_1-x"},
      {"APP://org.example", "app://org.example"},
      {"app://null", ""},
      {"app://NA", ""},
      {"app://Undefined", ""},
      {"app://not-applicable", ""},
      {"app://0", ""},
      {"app://-leading", ""},
      {"app://bad!name", ""},
      {"app://" + appName, "app://" + appName},
      {"app://" + appName + "x", ""},
      {"ftp://example.com", ""},
      {"javascript://example.com", ""},
      {"https://user@example.com", ""},
      {"https://user:secret@example.com", ""},
      {"https://", ""},
      {"https://:443", ""},
      {"https://exa mple.com", ""},
      {"https://example.com:port", ""},
      {"https://example.c\xc2\x90" "m/login", ""},  // C1 control characters, as typed
      {"https://example.c%C2%85m", ""},  // and percent-encoded
      {"https://b\xc3\xbc" "cher.example", "https://b\xc3\xbc" "cher.example"},  // other non-ASCII stays
      {"https://" + longHost + ".com", "https://" + longHost + ".com"},
      {"https://" + longHost + "a.com", ""},
      // Android applications as Chrome exports them: the package is the application's origin.
      {"android://Jzj5T2E45Hb33D-lk-EHZVCrb7a064dEicTwrTYQYGXO99JqE2YERhbMP1qLogwJiy87OsBzC09Gk094Z-U_hg==@com.netflix.mediaclient/",
       "app://com.netflix.mediaclient"},
      {"ANDROID://hash@Com.Example.Mail/login", "app://com.example.mail"},
      {"android://com.example.mail/", "app://com.example.mail"},  // no hash
      {"android://hash@com.example.mail_2", "app://com.example.mail_2"},
      {"android://hash@com/", ""},                  // one segment is no package name
      {"android://hash@com.-example/", ""},
      {"android://hash@1com.example/", ""},
      {"android://hash@com..example/", ""},
      {"android://hash@com.example:80/", ""},
      {"android://hash:pw@com.example/", ""},      // user information, not a hash
      {"android://ha%20sh@com.example/", ""},
      {"android://u+A=@com.example/", ""},  // not the URL-safe base64 alphabet
      {"android://hash@/", ""},
      {"android://hash@com." + std::string(237, 'x'), ""},  // longer than an app origin may be
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeCredentialOrigin(c.text), c.want) << c.text.substr(0, 60);
  }
}

TEST(cleanCredentialTextTest, Cases) {
  struct testCase {
    std::string text;
    size_t max;
    std::string want;
  };
  const testCase cases[] = {
      {"  plain  ", 200, "plain"},
      {"a\tb\nc\x7f" "d\xc2\x85" "e\xc2\x9f" "f", 200, "abcdef"},
      {" \x01 x ", 200, " x"},  // trimmed before the control character goes
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},  // code points, not bytes
      {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
      {"a\x01\x02" "bc", 2, "ab"},  // deleted characters do not count
      {"a\xff" "b", 10, "a\xef\xbf\xbd" "b"},
      {"\t\n", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanCredentialText(c.text, c.max), c.want) << c.text;
}

TEST(randomIDTest, ThirtyTwoLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = randomID();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 32u);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace qiro
