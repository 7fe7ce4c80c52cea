/*
 * Checks which signal bodies vanishedUniqueName accepts, using messages built by hand, with no bus
 * connection and no thread.
 */
#include "helper/service/owner_watch.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(OwnerWatch, OnlyVanishedUniqueNamesCount) {
  using texts = std::vector<std::optional<std::string>>;
  // A body holds name, old owner and new owner; std::nullopt in it marks a value that isn't a
  // text. Each rejected case breaks one condition, so ":1.42" passing to ":1.43" fails only
  // because the new owner isn't empty.
  struct testCase {
    const char* what;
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

}  // namespace
}  // namespace qiro
