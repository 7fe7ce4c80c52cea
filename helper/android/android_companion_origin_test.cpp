/*
 * Tables of claims and expected answers for the two origin checks, where an empty expected string
 * means refusal. Expected origins are written in normalised form, so the rows also fix how case,
 * paths, queries and surrounding space are treated.
 */
#include "helper/android/android_companion_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiro {
namespace {

TEST(androidCompanionOrigin, WhoMayAskForWhichOrigin) {
  // Stands for the Firefox family with a single package, so the row for another package shows that
  // acceptance comes from the predicate and not from a built-in list.
  const androidFirefoxPredicate firefox = [](std::string_view p) { return p == "org.mozilla.fenix"; };
  struct originCase {
    std::string packageName;
    std::string origin;
    std::string allowed;
  };
  // The com.example.app rows separate the two branches: its own app origin passes in either case,
  // a different or longer name fails, and a web origin fails because the package is no known
  // browser. The name's form is checked before the origin, so "example" is refused for its single
  // segment although its origin names the same package.
  const std::vector<originCase> cases = {
      {"com.example.app", "app://com.example.app", "app://com.example.app"},
      {"com.example.app", "APP://Com.Example.App", "app://com.example.app"},
      {"com.example.app", "app://com.example.other", ""},
      {"com.example.app", "app://com.example.app.extra", ""},
      {"org.marrow.qiro.autofill", "app://org.marrow.qiro.autofill", ""},
      {"com.example.app", "https://example.com", ""},
      {"com.android.chrome", "Example.com/login?x=1", "https://example.com"},
      {"com.duckduckgo.mobile.android", "http://example.com:8080", "http://example.com:8080"},
      {"org.mozilla.fenix", "https://example.com", "https://example.com"},
      {"org.mozilla.firefox", "https://example.com", ""},  // not in this predicate's family
      {"com.android.chrome", "", ""},
      {"com.android.chrome", "ftp://example.com", ""},
      // The package name's form.
      {"Com.example.app", "app://com.example.app", ""},
      {"example", "app://example", ""},
      {"com..example", "app://com..example", ""},
      {"com.example.", "https://example.com", ""},
      {"1com.example", "app://1com.example", ""},
      {"com.ex-ample", "app://com.ex-ample", ""},
      {"c.9_x.y_", "app://c.9_x.y_", "app://c.9_x.y_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(androidCompanionOrigin(c.packageName, c.origin, firefox), c.allowed) << c.packageName << " " << c.origin;
  }
  // A null predicate must lead to a refusal and not to a std::bad_function_call.
  EXPECT_EQ(androidCompanionOrigin("org.mozilla.fenix", "https://example.com", nullptr), "");
}

TEST(verifiedAndroidBrowserOrigin, TheBrowserMustShowTheClaimedSite) {
  struct verifyCase {
    std::string claimed;
    std::string observed;
    std::string verified;
  };
  const std::vector<verifyCase> cases = {
      {"https://example.com", "https://example.com", "https://example.com"},
      {"https://example.com", " https://EXAMPLE.com:8443/page\n", "https://example.com:8443"},
      {"https://example.com:8443", "https://example.com:8443", "https://example.com:8443"},
      {"https://example.com:8443", "https://example.com", ""},
      {"https://example.com", "https://www.example.com", ""},
      {"http://example.com", "https://example.com", ""},
      {"app://com.example.app", "app://com.example.app", ""},
      {"https://example.com", "", ""},
      {"", "https://example.com", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifiedAndroidBrowserOrigin(c.claimed, c.observed), c.verified) << c.claimed << " / " << c.observed;
  }
}

}  // namespace
}  // namespace qiro
