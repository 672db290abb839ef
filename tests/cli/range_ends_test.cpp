// The ends of a range with either sieve: a class's first candidate may lie
// below 2^bit_min and the host sieve's last block of a class reaches far past
// 2^bit_max, yet only the factors of the range itself are reported, counted
// and summed up, the same ones with GPUSieve=0 and GPUSieve=1.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/engine_e2e_util.hpp"
#include "support/test_util.hpp"

using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

struct range_case {
  uint32_t p;
  int bit_min, bit_max;
  // Factors of M(p) just outside the range, within reach of its first or
  // last block.
  std::vector<std::string> outside;
};

// Found by testing every k of these exponents up to 2^43 (2^47, 2^50 for the
// larger ones); the test checks each against the range again.
const range_case cases[] = {
    // below: k = 8 of class 8, inside: 2^28.5, above: 2^33.7
    {1000273, 24, 33, {"16004369", "13747752113"}},
    // below: 2^28.1, inside: 2^30.6, above: 2^33.3 (k = 5112, the second candidate of class 492)
    {1001527, 29, 33, {"280427561", "10239612049"}},
    {1000577, 25, 39, {"24013849", "1001775691247"}},
    {1002359, 30, 37, {"2004719", "237005780833"}},
    // nothing inside: "no factor" from both
    {10000103, 35, 38, {"18720192817"}},
    // k = 8 is calculate_k(29) itself, the last k below 2^29
    {33000031, 29, 36, {"528000497"}},
    {100000037, 36, 39, {"579000214231"}},
};

std::string summary_of(const range_case& c, size_t found) {
  char text[128];
  if (found == 0)
    std::snprintf(text, sizeof text, "no factor for M%u from 2^%d to 2^%d [korvix 0.12-Win ", c.p, c.bit_min,
                  c.bit_max);
  else
    std::snprintf(text, sizeof text, "found %zu factor%s for M%u from 2^%2d to 2^%2d [korvix 0.12-Win ", found,
                  found > 1 ? "s" : "", c.p, c.bit_min, c.bit_max);
  return text;
}

// The JSON line of exponent p's range.
std::string json_line_of(const std::string& json, uint32_t p) {
  for (const auto& line : e2e::lines_of(json))
    if (line.find("\"exponent\":\"" + std::to_string(p) + "\"") != std::string::npos) return line;
  return "";
}

TEST(RangeEnds, BothSievesReportExactlyTheFactorsOfTheRange) {
  std::string work;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    for (const auto& f : c.outside) {
      ASSERT_TRUE(e2e::is_factor(c.p, f)) << f;
      const int bits = e2e::bit_length(f);
      ASSERT_TRUE(bits <= c.bit_min || bits > c.bit_max) << f << " lies inside the range";
    }
    work += "Factor=" + std::to_string(c.p) + "," + std::to_string(c.bit_min) + "," + std::to_string(c.bit_max) + "\n";
  }
  // One run per mode works off the whole table; the two run side by side.
  e2e::both_sieve_runs r;
  e2e::run_both_sieves(r, work, [] {});
  const auto& dirs = r.dirs;
  const auto& runs = r.runs;

  for (int on : {0, 1}) {
    SCOPED_TRACE(on ? "GPUSieve=1" : "GPUSieve=0");
    ASSERT_EQ(runs[on].exit_code, 0) << runs[on].out << runs[on].err;
    const std::string results = read_file(dirs[on].file("results.txt"));
    const std::string json = read_file(dirs[on].file("results.json.txt"));
    const auto recs = e2e::factor_records(results);
    for (const auto& c : cases) {
      SCOPED_TRACE("M" + std::to_string(c.p) + " " + std::to_string(c.bit_min) + "-" + std::to_string(c.bit_max));
      const auto want = e2e::factors_in_range(c.p, c.bit_min, c.bit_max);
      const auto got = e2e::factor_set(recs, c.p);
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << results;
      EXPECT_EQ(got.size(), want.size()) << "a factor reported twice\n" << results;
      const std::string tag =
          "[TF:" + std::to_string(c.bit_min) + ":" + std::to_string(c.bit_max) + ":korvix 0.12-Win korvix_cl_63";
      for (const auto& rec : recs) {
        if (rec.p == c.p) {
          EXPECT_EQ(rec.tail.rfind(tag, 0), 0u) << rec.tail;
        }
      }
      EXPECT_NE(results.find(summary_of(c, want.size())), std::string::npos) << results;
      const std::string line = json_line_of(json, c.p);
      EXPECT_NE(line.find(want.empty() ? "\"status\":\"NF\"" : "\"status\":\"F\""), std::string::npos) << json;
      for (const auto& f : c.outside) EXPECT_EQ(line.find(f), std::string::npos) << line;
    }
  }
}

}  // namespace
