// The stand-in answers as its environment says, driven through the service's own runner.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "helper/vault/device_authentication.h"

namespace qiro {
namespace {

using namespace std::chrono_literals;

TEST(deviceAuthStandInTest, AnswersFromTheEnvironment) {
  struct testCase {
    const char* mode;
    std::string_view action;
    std::string want;  // "" for success
  };
  const testCase cases[] = {
      {"", savedLoginAction, ""},
      {"allow", saveLoginAction, ""},
      {"deny", savedLoginAction, "device security-code authentication was canceled or failed"},
      {"wait", savedLoginAction, "device authentication timed out"},
  };
  for (const auto& c : cases) {
    ::setenv("QIRO_DEVICE_AUTH_STANDIN", c.mode, 1);
    deviceAuthenticator auth(QIRO_DEVICE_AUTH_BINARY, 500ms);
    auto got = auth.authenticate(context::background(), 42, c.action);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << c.mode;
  }
  ::unsetenv("QIRO_DEVICE_AUTH_STANDIN");
}

}  // namespace
}  // namespace qiro
