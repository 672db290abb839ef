/*
 * Pins the exact text of print_int_array by capturing standard output: the heading with name and
 * length, the values, the cut of long lines and the count of trailing zeros. The 960-character
 * limit covers the heading as well as the values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opencl/gpu_sieve.hpp"
#include "support/test_util.hpp"

namespace {

std::string dump(const char* name, const std::vector<int32_t>& values) {
  testutil::capture_output cap;
  print_int_array(name, static_cast<uint32_t>(values.size()), values.data());
  return cap.out();
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += s;
  return out;
}

TEST(PrintIntArray, ShortArraysFitOnOneLine) {
  struct row {
    const char* name;
    std::vector<int32_t> values;
    std::string expect;
  } rows[] = {
      {"x", std::vector<int32_t>(300, 7), "x (300): " + repeat("7 ", 300) + "\n"},
      {"save", {5, 0, 0, 0}, "save (4): 5 0 0 0 \n<3 x 0 at the end>\n"},
      {"save", {0, 0, 0, 0}, "save (4): 0 0 0 0 \n<4 x 0 at the end>\n"},
      {"mult", {-1, 7, 0, 0, 3}, "mult (5): -1 7 0 0 3 \n"},  // signed, no zero line
  };
  for (const row& r : rows) EXPECT_EQ(dump(r.name, r.values), r.expect);
}

TEST(PrintIntArray, LongLineStopsAtTheValueThatReaches960) {
  // "v (1000): " is 10 characters, each value 7: the 136th value brings it to 962.
  std::vector<int32_t> big(1000, 123456);
  // 135 values give 10 + 945 = 955 characters, still below 960, so one more is printed before the
  // cut. The last three elements follow the dots.
  EXPECT_EQ(dump("v", big), "v (1000): " + repeat("123456 ", 136) + "... 123456 123456 123456\n");

  // The zeros are counted back from the end of the whole array, so the nonzero element at index
  // 997 limits the count to 2.
  big[997] = 1;
  big[998] = 0;
  big[999] = 0;
  EXPECT_EQ(dump("v", big), "v (1000): " + repeat("123456 ", 136) + "... 1 0 0\n<2 x 0 at the end>\n");
}

TEST(PrintIntArray, LastValueReachingTheLimitEndsTheLinePlainly) {
  // "a (476): " + 476 * "7 " = 961 characters: all values printed, no "...".
  EXPECT_EQ(dump("a", std::vector<int32_t>(476, 7)), "a (476): " + repeat("7 ", 476) + "\n");
  // One more value is left over once 960 is reached.
  EXPECT_EQ(dump("a", std::vector<int32_t>(477, 7)), "a (477): " + repeat("7 ", 476) + "... 7 7 7\n");
}

}  // namespace
