#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/main_loop.hpp"
#include "engine/k_bounds.hpp"

namespace {

// The stages an assignment runs as: the first from first_stage_max, then
// one bit level each.
std::string stage_list(uint32_t p, int32_t bit_min, int32_t bit_max, int32_t stages) {
  std::string s;
  int32_t lo = bit_min, hi = first_stage_max(p, bit_min, bit_max, stages);
  while (hi <= bit_max) {
    s += std::to_string(lo) + "-" + std::to_string(hi) + " ";
    lo = hi;
    hi++;
  }
  return s;
}

}  // namespace

TEST(Stages, SplitsLargeRangesAtTheKLimit) {
  EXPECT_EQ(stage_list(10000019, 60, 70, 1), "60-64 64-65 65-66 66-67 67-68 68-69 69-70 ");
  EXPECT_EQ(stage_list(332193019, 60, 70, 1), "60-69 69-70 ");
}

TEST(Stages, FirstStageIsTheLargestThatFits) {
  const uint32_t p = 10000019;
  int32_t m = first_stage_max(p, 60, 70, 1);
  EXPECT_LE(calculate_k(m, p) - calculate_k(60, p), stage_k_limit);
  EXPECT_GT(calculate_k(m + 1, p) - calculate_k(60, p), stage_k_limit);
}

TEST(Stages, WholeRangeInOneStage) {
  // Stages off, a range within the limit, and a single bit level beyond it.
  EXPECT_EQ(stage_list(10000019, 60, 70, 0), "60-70 ");
  EXPECT_EQ(stage_list(66362159, 60, 65, 1), "60-65 ");
  EXPECT_EQ(stage_list(1000003, 80, 81, 1), "80-81 ");
}

TEST(Stages, AtLeastOneBitLevelEvenWhenTheFirstIsTooBig) {
  // p = 1000003 from 70 to 80: even 70-71 exceeds the limit.
  ASSERT_GT(calculate_k(71, 1000003) - calculate_k(70, 1000003), stage_k_limit);
  EXPECT_EQ(first_stage_max(1000003, 70, 80, 1), 71);
}
