/*
 * Checks the timer's microsecond arithmetic on hand-made records first, then on the real clock,
 * where only bounds can be asserted, and last matches the report printed by the timer test against
 * a pattern.
 */
#include "common/timer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/test_util.hpp"

TEST(Timer, ElapsedAcrossASecondBoundary) {
  // The first row spans 1 second less 999800 microseconds, which is 200; in the last row the
  // wrapped seconds still differ by 1, so 1000000 - 999998 gives 2.
  struct row {
    timer_record start, now;
    uint64_t us;
  } rows[] = {
      {{5, 999900}, {6, 100}, 200},
      {{5, 100}, {5, 100}, 0},
      {{0, 0}, {10, 0}, 10000000},
      {{2147483647, 999999}, {-2147483647 - 1, 1}, 2},  // 32-bit seconds wrap
  };
  for (const row& r : rows) EXPECT_EQ(timer_elapsed(r.start, r.now), r.us);
}

TEST(Timer, InitWithNullOnlyReadsTheFrequency) {
  EXPECT_EQ(timer_init(nullptr), 0);
}

TEST(Timer, DiffGrowsAndSleepLastsAtLeastItsMilliseconds) {
  timer_record t;
  ASSERT_EQ(timer_init(&t), 0);
  EXPECT_GE(t.microseconds, 0);
  EXPECT_LT(t.microseconds, 1000000);
  uint64_t a = timer_diff(&t);
  my_usleep(20999);  // 20 whole milliseconds
  uint64_t b = timer_diff(&t);
  EXPECT_GE(b - a, 20000u);
  timer_record u;
  timer_init(&u);
  my_usleep(999);  // below a millisecond: no sleep at all
  EXPECT_LT(timer_diff(&u), 1000000u);
}

TEST(Timer, TimerTestReportShape) {
  testutil::capture_output cap;
  timer_test_for(100000);
  std::string out = cap.out();
  // The counts vary between runs, so they match as digits, but negative steps must be exactly 0.
  std::regex shape(
      "checking timer functions\n"
      "  [0-9]+ time measurements within ten seconds\n"
      "  negative steps: 0\n"
      "  zero steps:     [0-9]+\n"
      "  positive steps: [0-9]+\n"
      "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
      "  biggest time step:             [0-9]+usec\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}
