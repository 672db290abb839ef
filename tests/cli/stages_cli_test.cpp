// Every line the work file check accepts runs to its end: stages end where
// the kernels' ranges end, a range below the smallest factor 2p + 1 holds no
// candidate, and a line korvix refuses names its reason and keeps its bytes.
#include <gtest/gtest.h>

#include <cinttypes>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_e2e_util.hpp"
#include "support/live_run.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

struct line_case {
  uint64_t p;
  int bit_min, bit_max;
};

// Ranges whose first stage, cut by the k limit alone (or not cut at all with
// Stages=0), has no kernel: from below 2^61 past 2^64, from below 2^64 past
// 2^72, across 2^79. Few k each, so they run in seconds.
const line_case lines[] = {
    {1125899906842679ull, 50, 66},
    {2305843009544923987ull, 62, 74},
    {2305843009544923987ull, 77, 80},
    {1000003, 1, 20},
};

std::string fast_settings(int stages) {
  return e2e::settings({{"Stages", std::to_string(stages)},
                        {"StopAfterFactor", "0"},
                        {"GPUSieve", "1"},
                        {"GPUSievePrimes", "5000"},
                        {"GPUSieveSize", "1"}});
}

}  // namespace

// With stages on and off, every line runs to its end (the work file empties)
// and the factors recorded for its exponent are exactly those GMP finds in
// the whole range: nothing is lost at a stage boundary.
TEST(StagesRun, RangesAcrossKernelBoundariesRunToTheirEnd) {
  std::string work;
  for (const auto& c : lines)
    work +=
        "Factor=N/A," + std::to_string(c.p) + "," + std::to_string(c.bit_min) + "," + std::to_string(c.bit_max) + "\n";
  temp_dir dirs[2];
  run_result runs[2];
  std::vector<std::thread> threads;
  for (int stages : {0, 1}) {
    write_file(dirs[stages].file("korvix.ini"), fast_settings(stages));
    write_file(dirs[stages].file("worktodo.txt"), work);
    threads.emplace_back([&, stages] { runs[stages] = run_korvix(dirs[stages].path(), "-d 11"); });
  }
  // each factor once: a factor at a stage boundary belongs to one stage
  std::multiset<std::string> want[2];
  for (int i : {0, 1, 2}) {
    const auto f = e2e::factors_in_range(lines[i].p, lines[i].bit_min, lines[i].bit_max);
    want[i == 0 ? 0 : 1].insert(f.begin(), f.end());
  }
  for (auto& t : threads) t.join();

  for (int stages : {0, 1}) {
    SCOPED_TRACE("Stages=" + std::to_string(stages));
    const run_result& r = runs[stages];
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "ERROR")) << r.out;
    EXPECT_EQ(read_file(dirs[stages].file("worktodo.txt")), "");
    EXPECT_TRUE(has(r.out, "This session: 4 assignments done")) << r.out;
    const auto recs = e2e::factor_records(read_file(dirs[stages].file("results.txt")));
    EXPECT_EQ(e2e::factor_set(recs, lines[0].p), want[0]);
    EXPECT_EQ(e2e::factor_set(recs, lines[1].p), want[1]);
  }
  // The stages themselves: Stages=1 one level at a time after the first.
  expect_in_order(runs[1].out,
                  {" from 2^50 to 2^64", " from 2^64 to 2^65", " from 2^65 to 2^66", " from 2^62 to 2^72",
                   " from 2^72 to 2^73", " from 2^73 to 2^74", " from 2^77 to 2^79", " from 2^79 to 2^80"});
  expect_in_order(runs[0].out, {" from 2^50 to 2^64", " from 2^64 to 2^66", " from 2^62 to 2^72", " from 2^72 to 2^74",
                                " from 2^77 to 2^79", " from 2^79 to 2^80"});
}

// 2p + 1 = 200087 divides 2^100043 - 1 and lies above 2^17: the range up to
// 2^17 holds no candidate at all, and must not report it, with either sieve.
TEST(StagesRun, RangeBelowTheSmallestPossibleFactorHoldsNoCandidate) {
  ASSERT_TRUE(e2e::is_factor(100043, "200087"));
  temp_dir dirs[2];
  run_result runs[2];
  std::vector<std::thread> threads;
  for (int on : {0, 1}) {
    write_file(dirs[on].file("korvix.ini"), e2e::settings({{"GPUSieve", std::to_string(on)}}));
    threads.emplace_back([&, on] { runs[on] = run_korvix(dirs[on].path(), "-d 11 -tf 100043 1 17"); });
  }
  for (auto& t : threads) t.join();
  for (int on : {0, 1}) {
    SCOPED_TRACE("GPUSieve=" + std::to_string(on));
    EXPECT_EQ(runs[on].exit_code, 0) << runs[on].out << runs[on].err;
    EXPECT_FALSE(has(runs[on].out, "has a factor")) << runs[on].out;
    const std::string results = read_file(dirs[on].file("results.txt"));
    EXPECT_TRUE(has(results, "no factor for M100043 from 2^1 to 2^17 [")) << results;
    EXPECT_FALSE(has(results, "200087")) << results;
  }
}

// The work file and the command line refuse the same texts, each with its
// reason; a refused line stays byte for byte (CRLF too) and the next runs.
TEST(StagesRun, RefusedLinesNameTheirReasonAndKeepTheirBytes) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  const std::string kept =
      "# queue\r\n"
      "Factor=01000003,1,20\r\n"
      "Factor=18446744073709551616,60,61\r\n"
      "Factor=N/A,18446744073709551557,91,93\r\n"
      "unknown line\r\n";
  write_file(dir.file("worktodo.txt"), kept + "Factor=N/A,1000003,1,20\r\nFactor=1000033,1,20\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string warn = "WARNING: ignoring line ";
  expect_in_order(r.out, {warn + "1 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n",
                          warn + "2 in \"worktodo.txt\"! Reason: leading zero in the exponent\n",
                          warn + "3 in \"worktodo.txt\"! Reason: exponent above 2^64 - 1\n",
                          warn + "4 in \"worktodo.txt\"! Reason: bit_max > 92 is not supported!\n"
                                 "         Ignoring TF M18446744073709551557 from 2^91 to 2^93!\n",
                          "got assignment: exp=1000003 bit_min=1 bit_max=20\n",
                          "got assignment: exp=1000033 bit_min=1 bit_max=20\n"});
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), kept);

  const struct {
    const char* args;
    const char* warning;
  } refused[] = {
      {"-tf 01000003 1 20",
       "WARNING: leading zero in the exponent\n"
       "         Ignoring TF M01000003 from 2^1 to 2^20!\n"},
      {"-tfw 1000003 1 020",
       "WARNING: leading zero in bit_max\n"
       "         Ignoring TF W1000003 from 2^1 to 2^020!\n"},
      {"-tf 18446744073709551557 94 95",
       "WARNING: bit_min > 91 is not supported!\n"
       "         Ignoring TF M18446744073709551557 from 2^94 to 2^95!\n"},
  };
  for (const auto& c : refused) {
    const run_result t = run_korvix(dir.path(), c.args);
    EXPECT_EQ(t.exit_code, 1) << c.args << "\n" << t.out;
    EXPECT_EQ(t.out, c.warning) << c.args;
  }
}
