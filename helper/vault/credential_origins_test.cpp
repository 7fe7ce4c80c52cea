/*
 * Checks display names and system app matching with literal inputs, needing no fixture or files.
 */
#include "helper/vault/credential_origins.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(CredentialOrigins, DisplayOrigin) {
  struct testCase {
    std::string_view origin, want;
  } cases[] = {
      {"https://mail.example:8443", "mail.example:8443"},
      {"http://mail.example/", "mail.example"},
      {"app://org.example.app", "org.example.app"},
      {"https://http://x/", "x"},  // both prefixes in turn, as documented
      {"mail.example//", "mail.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialDisplayOrigin(c.origin), c.want) << c.origin;
}

TEST(CredentialOrigins, InternalOrigins) {
  EXPECT_TRUE(internalCredentialOrigin("app://lipstick"));
  EXPECT_TRUE(internalCredentialOrigin("app://com.jolla.settings"));
  EXPECT_TRUE(internalCredentialOrigin("app://org.sailfishos.settings"));
  // Matching compares whole origins, so a longer name with a listed prefix fails, as does a web
  // host that merely contains one.
  EXPECT_FALSE(internalCredentialOrigin("app://lipstick2"));
  EXPECT_FALSE(internalCredentialOrigin("https://lipstick.example"));
  EXPECT_FALSE(internalCredentialOrigin(""));
}

}  // namespace
}  // namespace qiro
