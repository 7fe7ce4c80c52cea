/*
 * Exercises result<T>, result<void> and the error they carry, through construction, access,
 * conversion, assignment and wrapping. Small functions and lambdas return values or fail(), so the
 * implicit conversions a return statement relies on are tested as callers use them. Static
 * assertions cover the conversions that must not compile.
 */
#include "helper/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qiro {
namespace {

// Gives both outcomes from one function: 8 yields the value 4, and 7 yields an error of kind
// notExist.
result<int> half(int n) {
  if (n % 2 != 0) return fail("odd number", errorKind::notExist);
  return n / 2;
}

TEST(Result, HoldsAValueOrAnError) {
  const result<int> good = half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(*good, 4);
  EXPECT_EQ(good.value(), 4);
  EXPECT_EQ(good.value_or(-1), 4);
  EXPECT_TRUE(good == 4);
  EXPECT_FALSE(good == 5);

  const result<int> bad = half(7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().message(), "odd number");
  EXPECT_TRUE(bad.error().is(errorKind::notExist));
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_FALSE(bad == 0);  // an error equals no value, not even the default one
}

TEST(Result, EmptyBracesGiveADefaultValue) {
  const auto empty = []() -> result<std::string> { return {}; }();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  const auto ok = []() -> result<void> { return {}; }();
  EXPECT_TRUE(ok.has_value());
  EXPECT_NO_THROW(ok.value());
}

TEST(Result, ValueOnAnErrorThrowsWithTheError) {
  result<std::string> bad = fail("no such file", errorKind::notExist);
  try {
    (void)bad.value();
    // Reached only if value() returns instead of throwing.
    FAIL() << "value() returned on an error";
  } catch (const badResultAccess& e) {
    EXPECT_EQ(e.error().message(), "no such file");
    EXPECT_TRUE(e.error().is(errorKind::notExist));
  }

  const result<void> failed = fail("write failed");
  EXPECT_THROW(failed.value(), badResultAccess);
}

struct base {
  // The test below destroys a derived through a unique_ptr<base>, which needs a virtual
  // destructor.
  virtual ~base() = default;
  virtual int id() const { return 1; }
};
struct derived : base {
  int id() const override { return 2; }
};

TEST(Result, CarriesMoveOnlyValuesAndConverts) {
  result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned);
  // Calling value() on an rvalue picks the overload that moves the pointer out, since a unique_ptr
  // cannot be copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  // A value of another type is converted, as a return statement needs.
  const auto made = []() -> result<std::unique_ptr<base>> { return std::make_unique<derived>(); }();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->id(), 2);

  const auto text = []() -> result<std::string> { return "literal"; }();
  EXPECT_EQ(text->size(), 7u);

  result<std::vector<std::string>> list = std::vector<std::string>{"a", "b"};
  list->push_back("c");
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(std::move(*list).back(), "c");
}

// A result of another type is never taken for a value: a bool would otherwise be made from
// its has_value().
static_assert(!std::is_constructible_v<result<bool>, result<int>>);
// result<void> also converts explicitly to bool, so it has to be refused in the same way.
static_assert(!std::is_constructible_v<result<bool>, result<void>>);
static_assert(std::is_constructible_v<result<bool>, bool>);

TEST(Result, AssignmentSwitchesBetweenValueAndError) {
  result<std::string> r = fail("first");
  // r holds an error here, so the string is emplaced as a new alternative; the next assignment
  // finds a value and assigns to it in place.
  r = std::string("value");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value");
  r = "other";
  EXPECT_EQ(*r, "other");
  r = fail("second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "second");
  // The arguments after in_place go straight to the string constructor: 3 and 'x' make "xxx".
  r = result<std::string>(std::in_place, 3, 'x');
  EXPECT_EQ(*r, "xxx");

  result<void> v;
  v = fail("broken");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "broken");
  // Empty braces build a successful result<void>, and assigning it clears the stored error.
  v = {};
  EXPECT_TRUE(v);

  // A copy is independent of its source.
  result<std::string> copy = r;
  r = fail("later");
  EXPECT_EQ(copy.value_or("gone"), "xxx");
}

TEST(Result, WrappedKeepsKindAndExitCode) {
  // The constructor takes no exit code and leaves it at -1, so the 3 checked below can only come
  // from withExitCode, carried over by wrap.
  error exited("exit status 3", errorKind::exitStatus);
  exited.withExitCode(3);
  const result<void> r = wrapped(exited, "run helper");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run helper: exit status 3");
  EXPECT_TRUE(r.error().is(errorKind::exitStatus));
  EXPECT_EQ(r.error().exitCode(), 3);

  // The error can be moved out of a result it came in.
  result<int> moved = fail(error("moved out", errorKind::cancelled));
  // error() on an rvalue hands over the stored error by move; moved still counts as failed
  // afterwards, but its message should not be relied on.
  const error out = std::move(moved).error();
  EXPECT_EQ(out.message(), "moved out");
  EXPECT_TRUE(out.is(errorKind::cancelled));
}

}  // namespace
}  // namespace qiro
