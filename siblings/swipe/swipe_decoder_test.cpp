#include "siblings/swipe/swipe_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qiro::swipe {
namespace {

TEST(parseGestureTest, mergesRunsOfOneKeyAndRefusesBadPayloads) {
  auto g = parseGesture("HeelLo", "10,20,30,40,50,60");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->keys, (std::vector<char32_t>{U'h', U'e', U'l', U'o'}));
  EXPECT_EQ(g->dwell, (std::vector<uint32_t>{10, 50, 90, 60}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "0"},          {"he llo", "1,1,1,1,1,1"}, {"hel\xff", "1,1,1,1"},
      {"hello", "1,1,1"}, {"hello", "1,1,1,1,x"},    {"hello", "1,1,,1,1"},
      {"hi", "1,-1"},
  };
  for (const auto& [keys, timing] : bad) EXPECT_FALSE(parseGesture(keys, timing)) << keys << " " << timing;
}

TEST(keyWeightsTest, cornersAndLingeredKeysWeighMost) {
  // e-r-t runs straight; the finger turns back at l; it lingers on the first t.
  auto g = parseGesture("ertyuiolok", "20,20,200,20,20,20,20,20,20,20");
  ASSERT_TRUE(g);
  const std::vector<int32_t> w = keyWeights(*g);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[1], 1);  // r: on the way
  EXPECT_EQ(w[2], 4);  // t: lingered on
  EXPECT_EQ(w[7], 5);  // l: the finger turns back
  EXPECT_EQ(w[8], 5);  // o: and turns again
}

}  // namespace
}  // namespace qiro::swipe
