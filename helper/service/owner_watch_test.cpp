/*
 * Exercises the parts of owner tracking that need no bus: picking a departed unique name out of a
 * signal body, and remembering such names within a size and age limit. Signals are built by hand
 * and time is a local variable, so nothing waits.
 */
#include "helper/service/owner_watch.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(OwnerWatch, OnlyVanishedUniqueNamesCount) {
  using texts = std::vector<std::optional<std::string>>;
  struct testCase {
    const char* what;
    // An empty optional is a value that is not a text, unlike "", which as third value means no
    // new owner.
    texts body;
    std::optional<std::string> want;
  } cases[] = {
      {"unique name gone", {":1.42", ":1.42", ""}, ":1.42"},
      {"well-known name gone", {"com.jolla.keyboard", ":1.42", ""}, std::nullopt},
      {"name changed owner", {":1.42", ":1.42", ":1.43"}, std::nullopt},
      {"name appeared", {":1.42", "", ":1.42"}, std::nullopt},
      {"empty name", {"", ":1.1", ""}, std::nullopt},
      {"two values", {":1.42", ""}, std::nullopt},
      {"four values", {":1.42", ":1.42", "", ""}, std::nullopt},
      {"third value not a text", {":1.42", ":1.42", std::nullopt}, std::nullopt},
      {"first value not a text", {std::nullopt, ":1.42", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    bus::signalMessage signal;
    signal.texts = c.body;
    EXPECT_EQ(vanishedUniqueName(signal), c.want) << c.what;
  }
}

TEST(DepartedNames, KeepsTheLatestNamesForALimitedTime) {
  departedNames::clock::time_point now{};
  // The clock reads now by reference, so advancing the variable ages the stored entries.
  departedNames names(3, std::chrono::seconds(60), [&now] { return now; });
  for (const char* name : {":1.1", ":1.2", ":1.3"}) names.add(name);
  EXPECT_TRUE(names.contains(":1.1"));
  EXPECT_FALSE(names.contains(":1.9"));
  names.add(":1.2");  // seen again: still one entry, with its first time
  names.add(":1.4");  // beyond the capacity: the oldest goes
  EXPECT_FALSE(names.contains(":1.1"));
  EXPECT_TRUE(names.contains(":1.2"));
  EXPECT_TRUE(names.contains(":1.4"));

  // Only half the lifetime, so the next loss comes from capacity, not age.
  now += std::chrono::seconds(30);
  names.add(":1.5");  // :1.2 makes room
  EXPECT_FALSE(names.contains(":1.2"));
  EXPECT_TRUE(names.contains(":1.3"));
  // At 60 s the age equals the lifetime, which already expires; :1.5, added at 30 s, has half
  // left.
  now += std::chrono::seconds(30);
  EXPECT_FALSE(names.contains(":1.3"));  // a minute old
  EXPECT_FALSE(names.contains(":1.4"));
  EXPECT_TRUE(names.contains(":1.5"));
  now += std::chrono::seconds(30);
  EXPECT_FALSE(names.contains(":1.5"));
}

}  // namespace
}  // namespace qiro
