#include "helper/service/caller_trust.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/private_bus.h"
#include "tests/support/test_client.h"

namespace qiro {
namespace {

using testing::testAnswer;
using testing::testClient;

class CallerTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = bus::connection::connectAddress(daemon.address());
    ASSERT_TRUE(connected) << connected.error().message();
    connection = std::move(*connected);
    trust = std::make_unique<callerTrust>(connection.get());
  }
  std::unique_ptr<testClient> client() {
    auto c = testClient::connect(daemon.address());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  testing::privateBus daemon;
  std::unique_ptr<bus::connection> connection;
  std::unique_ptr<callerTrust> trust;
};

TEST_F(CallerTrust, TrustFollowsTheProcessThatOwnsTheName) {
  auto settings = client();
  auto other = client();  // another connection of the same (test) process
  const bus::caller caller{other->uniqueName()};

  // Nobody owns either name yet.
  EXPECT_FALSE(trust->settings(caller));
  EXPECT_FALSE(trust->keyboard(caller));

  ASSERT_EQ(settings->ownName(settingsBusName), 1u);
  EXPECT_TRUE(trust->settings(caller));
  EXPECT_FALSE(trust->keyboard(caller));  // the keyboard's name has no owner
  EXPECT_TRUE(trust->settingsOrKeyboard(caller));

  ASSERT_EQ(settings->ownName(keyboardBusName), 1u);
  EXPECT_TRUE(trust->keyboard(caller));  // one process may own both

  // A caller that is gone, or no caller at all, is never trusted.
  const bus::caller gone{other->uniqueName()};
  other->disconnect();
  EXPECT_FALSE(trust->settings(gone));
  EXPECT_FALSE(trust->settings(bus::caller{""}));
  EXPECT_FALSE(callerTrust(nullptr).settings(bus::caller{settings->uniqueName()}));
  EXPECT_EQ(callerTrust(nullptr).connectionPID(":1.1").error().message(), "D-Bus connection is unavailable");
}

TEST_F(CallerTrust, ForegroundProcessComesFromTheCompositor) {
  EXPECT_EQ(trust->foregroundCredentialPID().error().message(), "no focused application");  // no compositor

  auto compositor = client();
  ASSERT_EQ(compositor->ownName("org.nemomobile.lipstick"), 1u);
  // Read on the client's loop thread; the order through the bus daemon is invisible to a race detector.
  std::atomic<int32_t> topmost{0};
  ASSERT_TRUE(compositor->serveObject(
      "/", R"(<interface name="org.nemomobile.compositor"><method name="privateTopmostWindowProcessId"><arg type="i" direction="out"/></method></interface>)",
      [&topmost](const std::string&, GVariant*) {
        testAnswer answer;
        answer.reply = g_variant_new("(i)", topmost.load());
        return answer;
      }));
  EXPECT_EQ(trust->foregroundCredentialPID().error().message(), "no focused application");  // 0: no window
  topmost = 4321;
  auto pid = trust->foregroundCredentialPID();
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(*pid, 4321);
}

}  // namespace
}  // namespace qiro
