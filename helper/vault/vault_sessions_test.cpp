#include "helper/vault/vault_sessions.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace qiro {
namespace {

using namespace std::chrono_literals;

constexpr const char* expired = "password vault authorization expired";

// Sessions on a clock the test moves by hand, counting how often the vault was locked.
class vaultSessionsTest : public ::testing::Test {
 protected:
  void advance(std::chrono::seconds d) { offset_ += d.count(); }

  int locks() {
    std::lock_guard lock(mu_);
    return locks_;
  }
  // Waits (bounded) until the vault has been locked n times in all.
  bool waitForLocks(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return locks_ >= n; });
  }

  std::atomic<int64_t> offset_{0};
  const vaultSessions::clock::time_point start_ = vaultSessions::clock::now();
  std::mutex mu_;
  std::condition_variable changed_;
  int locks_ = 0;
  vaultSessions sessions_{[this] {
                            std::lock_guard lock(mu_);
                            ++locks_;
                            changed_.notify_all();
                          },
                          [this] { return start_ + std::chrono::seconds(offset_.load()); }};
};

TEST_F(vaultSessionsTest, TokenBelongsToItsCallerOnly) {
  auto token = sessions_.create(":1.5");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 32u);

  auto other = sessions_.validate(":1.6", *token);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), expired);
  EXPECT_FALSE(sessions_.validate(":1.5", "").has_value());
  EXPECT_FALSE(sessions_.validate(":1.5", std::string(32, '0')).has_value());
  EXPECT_TRUE(sessions_.validate(":1.5", *token).has_value());
  // Failed validations while a session is left do not lock the vault.
  EXPECT_EQ(locks(), 0);
}

TEST_F(vaultSessionsTest, ValidationSlidesTheExpiryAndAPauseEndsIt) {
  auto token = sessions_.create(":1.5");
  ASSERT_TRUE(token.has_value());
  for (int i = 0; i < 3; ++i) {
    advance(100s);
    sessions_.poke();
    ASSERT_TRUE(sessions_.validate(":1.5", *token).has_value()) << "round " << i;
  }
  EXPECT_EQ(locks(), 0);

  advance(121s);
  sessions_.poke();  // the expiry worker, not a touch of the map, ends the session
  ASSERT_TRUE(waitForLocks(1));
  EXPECT_FALSE(sessions_.hasLive(":1.5"));
  EXPECT_EQ(locks(), 1);
  auto late = sessions_.validate(":1.5", *token);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), expired);
}

TEST_F(vaultSessionsTest, ExpiryLocksOnlyWhenTheLastSessionGoes) {
  ASSERT_TRUE(sessions_.create(":1.5").has_value());
  advance(60s);
  auto second = sessions_.create(":1.6");
  ASSERT_TRUE(second.has_value());
  advance(61s);
  sessions_.dropExpired();
  EXPECT_FALSE(sessions_.hasLive(":1.5"));
  EXPECT_TRUE(sessions_.hasLive(":1.6"));
  EXPECT_EQ(locks(), 0);

  advance(60s);
  sessions_.dropExpired();
  EXPECT_FALSE(sessions_.hasLive(":1.6"));
  EXPECT_EQ(locks(), 1);
}

TEST_F(vaultSessionsTest, SecondSessionReplacesTheFirst) {
  auto first = sessions_.create(":1.5");
  auto second = sessions_.create(":1.5");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(sessions_.validate(":1.5", *first).has_value());
  EXPECT_TRUE(sessions_.validate(":1.5", *second).has_value());
  EXPECT_EQ(locks(), 0);
}

TEST_F(vaultSessionsTest, CloseMatchesTokenOrEmpty) {
  auto mine = sessions_.create(":1.5");
  auto theirs = sessions_.create(":1.6");
  ASSERT_TRUE(mine.has_value());
  ASSERT_TRUE(theirs.has_value());

  sessions_.close(":1.5", *theirs);  // another caller's token closes nothing
  EXPECT_TRUE(sessions_.hasLive(":1.5"));
  sessions_.close(":1.5", "");
  EXPECT_FALSE(sessions_.hasLive(":1.5"));
  EXPECT_EQ(locks(), 0);  // :1.6 is still open

  sessions_.close(":1.6", *theirs);
  EXPECT_FALSE(sessions_.hasLive(":1.6"));
  EXPECT_EQ(locks(), 1);
}

}  // namespace
}  // namespace qiro
