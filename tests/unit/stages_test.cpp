#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/main_loop.hpp"
#include "engine/k_bounds.hpp"
#include "opencl/kernels.hpp"

namespace {

constexpr int GPU_TYPES = 8;  // 0 AUTO ... 7 UNKNOWN: every kernel order

// The stages an assignment runs as ("60-64 64-65 "), as the main loop plans
// them; "stuck at b" when no stage can start at b.
std::string stage_list(uint64_t p, int32_t bit_min, int32_t bit_max, int32_t stages, int32_t gpu_type = 4) {
  std::string s;
  int32_t lo = bit_min;
  int32_t hi = stage_max_from(gpu_type, p, lo, bit_max, stages, true);
  while (lo < bit_max) {
    if (hi <= lo || hi > bit_max) return s + "stuck at " + std::to_string(lo);
    s += std::to_string(lo) + "-" + std::to_string(hi) + " ";
    lo = hi;
    hi = stage_max_from(gpu_type, p, lo, bit_max, stages, false);
  }
  return s;
}

}  // namespace

TEST(Stages, SplitsLargeRangesAtTheKLimit) {
  EXPECT_EQ(stage_list(10000019, 60, 70, 1), "60-64 64-65 65-66 66-67 67-68 68-69 69-70 ");
  // 60-69 fits the k limit, but no kernel runs a range from below 2^61 past 2^64.
  EXPECT_EQ(stage_list(332193019, 60, 70, 1), "60-64 64-65 65-66 66-67 67-68 68-69 69-70 ");
}

TEST(Stages, FirstStageIsTheLargestThatFits) {
  const uint32_t p = 10000019;
  int32_t m = first_stage_max(p, 60, 70, 1);
  EXPECT_LE(calculate_k(m, p) - calculate_k(60, p), stage_k_limit);
  EXPECT_GT(calculate_k(m + 1, p) - calculate_k(60, p), stage_k_limit);
}

TEST(Stages, WholeRangeInOneStageWhereAKernelCoversIt) {
  EXPECT_EQ(stage_list(10000019, 60, 64, 0), "60-64 ");
  EXPECT_EQ(stage_list(66362159, 64, 67, 1), "64-67 ");
  EXPECT_EQ(stage_list(66362159, 60, 65, 1), "60-64 64-65 ");
  EXPECT_EQ(stage_list(1000003, 80, 81, 1), "80-81 ");
  // p = 1000003 from 70 to 80: even 70-71 exceeds the k limit.
  ASSERT_GT(calculate_k(71, 1000003) - calculate_k(70, 1000003), stage_k_limit);
  EXPECT_EQ(stage_list(1000003, 70, 75, 1), "70-71 71-72 72-73 73-74 74-75 ");
}

// Stages end where the kernels' ranges end: at 2^64 from below 2^61, at 2^72
// from below 2^64, at 2^79, and one level at a time above it, whatever the
// k limit allows; with stages off each stage is the longest a kernel covers.
TEST(Stages, EndWhereTheKernelsRangesEnd) {
  struct row {
    uint64_t p;
    int32_t bit_min, bit_max, stages;
    const char* want;
  } rows[] = {
      {100000007, 1, 70, 1, "1-64 64-65 65-66 66-67 67-68 68-69 69-70 "},
      {66362159, 60, 80, 1,
       "60-64 64-65 65-66 66-67 67-68 68-69 69-70 70-71 71-72 72-73 73-74 74-75 75-76 76-77 77-78 78-79 79-80 "},
      {100000007, 50, 68, 1, "50-64 64-65 65-66 66-67 67-68 "},
      // wide exponents: the k limit would take the whole range at once
      {6642537275219261263ull, 64, 83, 1, "64-79 79-80 80-81 81-82 82-83 "},
      {2305843009544923987ull, 77, 80, 1, "77-79 79-80 "},
      {2305843009544923987ull, 62, 74, 1, "62-72 72-73 73-74 "},
      // ranges starting below 2p + 1 are chosen for from 2p + 1 (2^63.5 here)
      {6642537275219261263ull, 1, 83, 0, "1-72 72-79 79-80 80-81 81-82 82-83 "},
      // stages off
      {10000019, 1, 92, 0, "1-64 64-79 79-80 80-81 81-82 82-83 83-84 84-85 85-86 86-87 87-88 88-89 89-90 90-91 91-92 "},
      {1125899906842679ull, 50, 70, 0, "50-64 64-70 "},
      {2305843009544923987ull, 62, 80, 0, "62-72 72-79 79-80 "},
      {18446744073709551557ull, 1, 92, 0,
       "1-79 79-80 80-81 81-82 82-83 83-84 84-85 85-86 86-87 87-88 88-89 89-90 90-91 91-92 "},
  };
  for (const row& r : rows)
    EXPECT_EQ(stage_list(r.p, r.bit_min, r.bit_max, r.stages), r.want)
        << r.p << " " << r.bit_min << "-" << r.bit_max << " stages " << r.stages;
}

// Whatever the order a GPU type tries the kernels in, every stage the plan
// makes has a kernel, for every range the work file accepts.
TEST(Stages, EveryStageHasAKernelOnEveryGpuType) {
  const uint64_t exps[] = {100003,
                           10000019,
                           100000007,
                           4294967311ull,
                           1125899906842679ull,
                           2305843009544923987ull,
                           6642537275219261263ull,
                           18446744073709551557ull};
  for (int type = 0; type < GPU_TYPES; type++)
    for (uint64_t p : exps)
      for (int32_t stages : {0, 1})
        for (int32_t lo = 1; lo < 92; lo++)
          for (int32_t hi = lo + 1; hi <= 92; hi++) {
            int32_t b = lo;
            int32_t m = stage_max_from(type, p, b, hi, stages, true);
            while (b < hi) {
              ASSERT_GT(m, b) << "type " << type << " p " << p << " " << lo << "-" << hi << " stages " << stages;
              ASSERT_LE(m, hi);
              ASSERT_NE(choose_range_kernel(type, p, b, m), KERNEL_AUTO)
                  << "type " << type << " p " << p << " stage " << b << "-" << m;
              b = m;
              m = stage_max_from(type, p, b, hi, stages, false);
            }
          }
}

// The accepted bit levels are those a kernel covers: every level up to 2^92
// has a kernel on every GPU type, none above.
TEST(Stages, KernelsCoverTheAcceptedBitLevelsExactly) {
  const assignment_limits& l = assignment_bounds;
  for (int type = 0; type < GPU_TYPES; type++) {
    for (int32_t b = l.bit_min_low; b <= l.bit_min_high; b++)
      EXPECT_EQ(kernel_reach(type, 100003, b, b + 1), b + 1) << "type " << type << " level " << b;
    EXPECT_EQ(kernel_reach(type, 100003, l.bit_max_high, l.bit_max_high + 1), l.bit_max_high) << "type " << type;
    EXPECT_EQ(choose_kernel(type, l.bit_max_high, l.bit_max_high + 1), KERNEL_AUTO) << "type " << type;
  }
}
