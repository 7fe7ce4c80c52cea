/*
 * Registers three named actions and checks that one run calls and announces them last to first,
 * leaving nothing for a second run.
 */
#include "helper/base/shutdown_sequence.h"

#include <gtest/gtest.h>

namespace qiro {
namespace {

TEST(ShutdownSequence, RunsInReverseOrderOnce) {
  shutdownSequence steps;
  std::vector<std::string> ran;
  for (const char* name : {"close bus", "close engine", "close swipe"}) {
    // name is copied because the loop variable changes before the run.
    steps.add(name, [&ran, name] { ran.emplace_back(name); });
  }
  std::vector<std::string> observed;
  steps.run([&](const std::string& name) { observed.push_back(name); });
  const std::vector<std::string> want{"close swipe", "close engine", "close bus"};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(observed, want);
  steps.run();
  EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace qiro
