// Whole ranges of exponents of 33 bits and more, where 2p itself may not fit
// a word: both sieves report exactly the factors GMP finds by testing every k
// of the range, from ranges that start below 2p + 1 as from ranges that
// start above it.
#include <gtest/gtest.h>

#include <cinttypes>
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

struct wide_case {
  uint64_t p;
  int bit_min, bit_max;
};

// Every range holds up to about 2^18 k, each with known factors inside; for
// the widest the kernel is chosen from 2^64 up, where their factors start.
const wide_case cases[] = {
    {5299635083ull, 1, 52},             // 33 bits; bit_min below 2p + 1
    {8960563091ull, 20, 53},            // just above 2^33
    {1100428899203ull, 1, 60},          // just above 2^40
    {72057595619680337ull, 64, 76},     // 57 bits, the range starts at k = 64
    {9223372038087855971ull, 1, 79},    // just above 2^63
    {18446744072599211639ull, 60, 79},  // just below 2^64: 2p + 1 has 65 bits
};

std::string summary_of(const wide_case& c, size_t found) {
  char text[160];
  if (found == 0)
    std::snprintf(text, sizeof text, "no factor for M%" PRIu64 " from 2^%d to 2^%d [", c.p, c.bit_min, c.bit_max);
  else
    std::snprintf(text, sizeof text, "found %zu factor%s for M%" PRIu64 " from 2^%2d to 2^%2d [", found,
                  found > 1 ? "s" : "", c.p, c.bit_min, c.bit_max);
  return text;
}

TEST(WideRanges, BothSievesReportExactlyTheFactorsGmpFinds) {
  std::string work;
  for (const auto& c : cases)
    work += "Factor=" + std::to_string(c.p) + "," + std::to_string(c.bit_min) + "," + std::to_string(c.bit_max) + "\n";
  // the oracle runs while korvix does
  e2e::both_sieve_runs r;
  std::vector<std::set<std::string>> want;
  e2e::run_both_sieves(r, work, [&] {
    for (const auto& c : cases) want.push_back(e2e::factors_in_range(c.p, c.bit_min, c.bit_max));
  });
  const auto& dirs = r.dirs;
  const auto& runs = r.runs;

  for (size_t i = 0; i < std::size(cases); i++)
    EXPECT_FALSE(want[i].empty()) << cases[i].p << ": a range without factors";
  for (int on : {0, 1}) {
    SCOPED_TRACE(on ? "GPUSieve=1" : "GPUSieve=0");
    ASSERT_EQ(runs[on].exit_code, 0) << runs[on].out << runs[on].err;
    const std::string results = read_file(dirs[on].file("results.txt"));
    const auto recs = e2e::factor_records(results);
    for (size_t i = 0; i < std::size(cases); i++) {
      const wide_case& c = cases[i];
      SCOPED_TRACE("M" + std::to_string(c.p) + " " + std::to_string(c.bit_min) + "-" + std::to_string(c.bit_max));
      const auto got = e2e::factor_set(recs, c.p);
      EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want[i]) << results;
      EXPECT_EQ(got.size(), want[i].size()) << "a factor reported twice\n" << results;
      EXPECT_NE(results.find(summary_of(c, want[i].size())), std::string::npos) << results;
    }
    EXPECT_EQ(read_file(dirs[on].file("worktodo.txt")), "") << "every range is worked off";
  }
}

}  // namespace
