/*
 * Drives the guard with a clock that the tests move by hand, so expiry is checked without waiting.
 */
#include "helper/aids/clipboard_guard.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

using namespace std::chrono_literals;

class clipboardGuardTest : public ::testing::Test {
 protected:
  // The guard's clock reads this member on each call, so changing it moves the guard's time.
  clipboardGuard::clock::time_point now{};
  clipboardGuard guard{[this] { return now; }};
};

TEST_F(clipboardGuardTest, BlocksExactlyOneRecordingWithinFiveSeconds) {
  guard.suppress("hunter2");
  now += 4s;
  EXPECT_FALSE(guard.consume("other text"));  // a different text keeps the guard
  EXPECT_FALSE(guard.consume("hunter2 "));
  // 4 s plus 999 ms is 4.999 s, just inside the lifetime.
  now += 999ms;
  EXPECT_TRUE(guard.consume("hunter2"));
  EXPECT_FALSE(guard.consume("hunter2"));  // the second recording goes through
}

TEST_F(clipboardGuardTest, ExpiresAfterFiveSeconds) {
  guard.suppress("hunter2");
  now += 6s;
  EXPECT_FALSE(guard.consume("hunter2"));
  // Back at 3 s the original deadline would still hold, so only a cleared text explains the
  // refusal.
  now -= 3s;  // an expired guard was cleared, not merely skipped
  EXPECT_FALSE(guard.consume("hunter2"));
}

TEST_F(clipboardGuardTest, NewGuardReplacesTheOldOneAndRestartsTheTime) {
  guard.suppress("first");
  now += 4s;
  guard.suppress("second");
  // 8 s after the first guard but 4 s after the second.
  now += 4s;
  EXPECT_FALSE(guard.consume("first"));
  EXPECT_TRUE(guard.consume("second"));
}

TEST_F(clipboardGuardTest, NothingIsBlockedWithoutAGuard) {
  // An empty recording must not match the empty text that stands for no guard.
  EXPECT_FALSE(guard.consume(""));
  EXPECT_FALSE(guard.consume("anything"));
}

TEST(clipboardGuardText, AcceptsOneTo4096Bytes) {
  EXPECT_FALSE(clipboardGuard::acceptableText(""));
  EXPECT_TRUE(clipboardGuard::acceptableText("x"));
  EXPECT_TRUE(clipboardGuard::acceptableText(std::string(4096, 'x')));
  EXPECT_FALSE(clipboardGuard::acceptableText(std::string(4097, 'x')));
  // Bytes, not characters: 2049 two-byte characters are too long.
  std::string accented;
  for (int i = 0; i < 2049; ++i) accented += "\xc3\xa9";
  EXPECT_FALSE(clipboardGuard::acceptableText(accented));
}

}  // namespace
}  // namespace qiro
