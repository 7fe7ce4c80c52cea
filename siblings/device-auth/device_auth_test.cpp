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
    const char* mode;  // nullptr: the variable is unset
    std::string_view action;
    std::string want;  // "" for success
  };
  // An explicit deny, an empty variable and an unset one share this message, so a caller cannot
  // tell them apart.
  const std::string refused = "device security-code authentication was canceled or failed";
  const testCase cases[] = {
      {nullptr, savedLoginAction, refused},
      {"", saveLoginAction, refused},
      {"allow", saveLoginAction, ""},
      {"allow", savedLoginAction, ""},
      {"deny", savedLoginAction, refused},
      {"wait", savedLoginAction, "device authentication timed out"},
  };
  for (const auto& c : cases) {
    if (c.mode != nullptr) {
      ::setenv("QIRO_DEVICE_AUTH_STANDIN", c.mode, 1);
    } else {
      ::unsetenv("QIRO_DEVICE_AUTH_STANDIN");
    }
    // The 500 ms limit is what ends the wait case, whose program never exits by itself. The
    // variable has to be set before the program is started from here.
    deviceAuthenticator auth(QIRO_DEVICE_AUTH_BINARY, 500ms);
    auto got = auth.authenticate(context::background(), 42, c.action);
    // Success maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want) << (c.mode ? c.mode : "(unset)");
  }
  ::unsetenv("QIRO_DEVICE_AUTH_STANDIN");
}

}  // namespace
}  // namespace qiro
