#include "helper/vault/vault_sessions.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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
  bool waitForLocks(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return locks_ >= n; });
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

TEST(vaultSessionsExpiry, CountsTimeTheWorkerSlept) {
  // The worker reads the clock, then sleeps. While it sleeps the clock jumps an hour, as the
  // boot clock does over a suspend, and nobody pokes the worker: it must notice on its own,
  // long before the 120 seconds it would sleep on steady_clock.
  const auto start = vaultSessions::clock::now();
  const auto testThread = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable changed;
  int64_t offset = 0;
  int workerReads = 0;
  bool locked = false;
  vaultSessions sessions(
      [&] {
        std::lock_guard lock(mu);
        locked = true;
        changed.notify_all();
      },
      [&] {
        std::lock_guard lock(mu);
        if (std::this_thread::get_id() != testThread) {
          ++workerReads;
          changed.notify_all();
        }
        return start + std::chrono::seconds(offset);
      });
  int readsBefore = 0;
  {
    // The worker's first look, at an empty map; it then waits for a session without reading
    // the clock again.
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return workerReads > 0; }));
    readsBefore = workerReads;
  }
  ASSERT_TRUE(sessions.create(":1.5").has_value());
  std::unique_lock lock(mu);
  // Once the worker has read the clock after the session exists, it goes on to sleep with the
  // session's whole lifetime ahead of it (it holds the session map until it sleeps).
  ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return workerReads > readsBefore; }));
  offset = 3600;
  EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return locked; }));
  lock.unlock();
  EXPECT_FALSE(sessions.hasLive(":1.5"));
}

TEST_F(vaultSessionsTest, NoLockBetweenOpeningAndTheNewSession) {
  // Between the open and the session, other callers decide "no session is left" (VaultStatus,
  // LockVault, a stale token): a hold keeps each of them from locking.
  {
    vaultHold hold = sessions_.hold();
    sessions_.lockWhenNoSessions();
    sessions_.close(":1.9", "");
    EXPECT_FALSE(sessions_.validate(":1.9", std::string(32, 'a')).has_value());
    sessions_.dropExpired();
    ASSERT_TRUE(sessions_.create(":1.5").has_value());
  }
  EXPECT_EQ(locks(), 0);
  EXPECT_TRUE(sessions_.hasLive(":1.5"));

  // Work done under a hold without a session (a save offer): releasing it locks.
  sessions_.close(":1.5", "");
  ASSERT_EQ(locks(), 1);
  {
    vaultHold hold = sessions_.hold();
    sessions_.lockWhenNoSessions();
    EXPECT_EQ(locks(), 1);
  }
  EXPECT_EQ(locks(), 2);
}

TEST(vaultSessionsGate, HoldWaitsForALockAlreadyDecided) {
  // A lock decided just before a caller opens the vault must be over before that caller's open:
  // otherwise it would land after the open and close the vault under the new session.
  std::mutex mu;
  std::condition_variable changed;
  bool locking = false;
  bool release = false;
  bool lockDone = false;
  vaultSessions sessions([&] {
    std::unique_lock lock(mu);
    locking = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    lockDone = true;
  });
  std::thread locker([&] { sessions.lockWhenNoSessions(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return locking; }));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);  // gives hold() below time to start waiting
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  });
  vaultHold hold = sessions.hold();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(lockDone);
  }
  releaser.join();
  locker.join();
  hold = vaultHold();
}

}  // namespace
}  // namespace qiro
