// The self-test through the real binary and the OpenCL driver (-d 11).
#include "driver/selftest.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include "engine/tf.hpp"
#include "support/interrupted_run.hpp"
#include "support/test_util.hpp"

using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

const char* const SIMPLE_ROWS[19] = {"2597", "2598", "2",   "25",  "39",  "57",   "70",   "72",   "73",  "82",
                                     "88",   "106",  "355", "358", "666", "1547", "1552", "1556", "1557"};

std::string stats_block(int tests, int passed) {
  return "Selftest statistics                          \n  number of tests           " + std::to_string(tests) +
         "\n  successful tests          " + std::to_string(passed) + "\n\n";
}

std::string ini(int vector_size, int small_exp) {
  return "VectorSize=" + std::to_string(vector_size) + "\nSmallExp=" + std::to_string(small_exp) + "\n";
}

// Simple test before a normal run; no work file, so the run ends right after it.
class SimpleSelftest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SimpleSelftest, PassesWithFiftyQuietCalls) {
  const auto [vector_size, small_exp] = GetParam();
  temp_dir d;
  write_file(d.file("korvix.ini"), ini(vector_size, small_exp));
  const auto r = run_korvix(d.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t start = r.out.find("running a simple selftest ...\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  size_t pos = start;
  for (int i = 0; i < 19; i++) {
    const std::string line =
        "########## testcase " + std::to_string(i + 1) + "/19 (#" + SIMPLE_ROWS[i] + ") ##########\n";
    pos = r.out.find(line, pos);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
  }
  const size_t stats = r.out.find(stats_block(50, 50) + "selftest PASSED!\n\n", pos);
  EXPECT_NE(stats, std::string::npos) << r.out;
  // The simple test runs tf quietly: errors only.
  const std::string body = r.out.substr(start, stats == std::string::npos ? std::string::npos : stats - start);
  EXPECT_EQ(body.find("Starting trial factoring"), std::string::npos) << body;
  EXPECT_EQ(body.find("selftest for M"), std::string::npos) << body;
  EXPECT_EQ(body.find("ERROR"), std::string::npos) << body;
  // The output is a file: no carriage returns piling up in it.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_NE(r.out.find("No work file \"worktodo.txt\": put assignments in it, one a line, like "
                       "Factor=N/A,66362159,62,63\n"),
            std::string::npos)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(VectorSizeAndSmallExp, SimpleSelftest,
                         ::testing::Combine(::testing::Values(1, 2, 4, 8, 16), ::testing::Values(0, 1)),
                         [](const auto& p) {
                           return "V" + std::to_string(std::get<0>(p.param)) + "_SmallExp" +
                                  std::to_string(std::get<1>(p.param));
                         });

// An interrupt ends -st after the current test, with statistics; what ran passed.
TEST(Selftest, InterruptStopsAfterTheCurrentTest) {
  temp_dir d;
  write_file(d.file("korvix.ini"), ini(16, 0));
  const auto r = testutil::run_korvix_interrupted(
      d.path(), {"-d", "11", "-st"},
      "########## testcase 3/" + std::to_string(selftest_row_count(MODE_SELFTEST_HALF)) + " ##########\n", SIGINT);
  ASSERT_TRUE(r.marker_seen) << r.run.out << r.run.err;
  // Cut short, the run is no pass.
  EXPECT_EQ(r.run.exit_code, 1) << r.run.out;
  const size_t notice = r.run.out.find("korvix will exit once the current test is finished.");
  ASSERT_NE(notice, std::string::npos) << r.run.out;
  const std::string after = r.run.out.substr(notice);
  EXPECT_EQ(after.find("########## testcase"), std::string::npos) << "a test started after the interrupt:\n" << after;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(after, m,
                        std::regex("Selftest statistics {26}\n  number of tests +([0-9]+)\n"
                                   "  successful tests +([0-9]+)\n\n"
                                   "selftest INTERRUPTED: ([0-9]+) of ([0-9]+) tests run, ([0-9]+) passed\n\n")))
      << after;
  // Rows 0 to 2 hold at most 1 + 5 + 5 tests.
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 11);
  EXPECT_EQ(m[2], m[1]);
  EXPECT_EQ(m[3], m[1]);
  EXPECT_EQ(m[5], m[1]);
  EXPECT_EQ(std::stoi(m[4]), selftest_planned_tests(MODE_SELFTEST_HALF, 1));
  EXPECT_EQ(after.find("selftest PASSED!"), std::string::npos) << after;
  EXPECT_EQ(after.find("Error exit as selftest failed"), std::string::npos) << after;
}

// Row 1557 (p = 6599953) needs fewer sieve primes than 10^6; the value is
// lowered for that row only and the following assignment sieves with 10^6.
TEST(Selftest, SievePrimesIsRestoredAfterTheSimpleTest) {
  temp_dir d;
  write_file(d.file("korvix.ini"),
             "SievePrimesMin=5000\nSievePrimesMax=1000000\nSievePrimes=1000000\nSievePrimesAdjust=0\n"
             "Checkpoints=0\nPrintFormat=[sp=%s]\n");
  const auto r =
      testutil::run_korvix_interrupted(d.path(), {"-d", "11", "-tf", "66362159", "60", "61"}, "[sp=", SIGINT);
  ASSERT_TRUE(r.marker_seen) << r.run.out << r.run.err;
  EXPECT_NE(r.run.out.find("selftest PASSED!"), std::string::npos) << r.run.out;
  EXPECT_NE(r.run.out.find("[sp=1000000]"), std::string::npos) << r.run.out;
  EXPECT_EQ(r.run.exit_code, 0);
}

// The assembled kernel file with two faults planted where every kernel
// reports a factor: factors below 2^64 are not reported, and factors from 2^80
// up are reported as f + 2. Every kernel label runs the same code, so the
// faults follow the factor's size, and the verdict of each test follows its
// row's bit level.
std::string broken_kernel_file() {
  const std::string src = read_file(KORVIX_KERNEL_FILE);
  const std::regex report_head("(void\\s+k_report\\s*\\([^)]*\\)\\s*\\{)");
  std::smatch m;
  if (!std::regex_search(src, m, report_head)) return std::string();
  return m.prefix().str() + m[1].str() + "\n  if (f2 == 0u) return;\n  if (f2 >= 0x10000u) f0 += 2u;\n" +
         m.suffix().str();
}

struct broken_case {
  const char* args;
  int rows;    // table rows the form runs
  int stride;  // rows of -st skipped to keep the run short
};

void PrintTo(const broken_case& c, std::ostream* os) {
  *os << "korvix -d 11 " << c.args << ", stride " << c.stride;
}

// Two runs with other seeds test row 0 in other k windows, and both pass.
TEST(Selftest, WindowsMoveWithTheSeed) {
  std::vector<std::string> windows;
  for (const char* seed : {"1", "2"}) {
    temp_dir d;
    write_file(d.file("korvix.ini"), ini(16, 0));
    setenv("KORVIX_SELFTEST_SEED", seed, 1);
    setenv("KORVIX_SELFTEST_STRIDE", std::to_string(1559 + SELFTEST_WIDE_ROWS).c_str(), 1);
    const auto r = run_korvix(d.path(), "-d 11 -st");
    unsetenv("KORVIX_SELFTEST_STRIDE");
    unsetenv("KORVIX_SELFTEST_SEED");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(std::string("selftest: window seed ") + seed + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("selftest PASSED!"), std::string::npos) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("k_min = [0-9]+ - k_max = [0-9]+"))) << r.out;
    windows.push_back(m[0]);
  }
  EXPECT_NE(windows[0], windows[1]);
}

class BrokenKernel : public ::testing::TestWithParam<broken_case> {};

TEST_P(BrokenKernel, FailsTheTestsOfTheBrokenFamilies) {
  const broken_case& bc = GetParam();
  const std::string broken = broken_kernel_file();
  ASSERT_FALSE(broken.empty()) << "k_report not found in " << KORVIX_KERNEL_FILE
                               << ": plant the faults where the kernels now report a factor";
  int tests = 0, wrong = 0, none = 0;
  const int form = bc.rows == 19 ? MODE_SELFTEST_SIMPLE : MODE_SELFTEST_HALF;
  for (int i = 0; i < selftest_row_count(form); i += bc.stride) {
    int32_t kernels[SELFTEST_MAX_KERNELS];
    const int b = selftest_row(form, i).bit_level;  // 2^b <= f < 2^(b+1)
    const int n = selftest_kernels(b, kernels);
    for (int j = 0; j < n; j++) {
      tests++;
      if (b >= 80) wrong++;
      if (b < 64) none++;
    }
  }
  ASSERT_GT(wrong, 0);
  ASSERT_GT(none, 0);

  temp_dir d;
  write_file(d.file("korvix.ini"), ini(4, 0));
  write_file(d.file("korvix_Kernels.cl"), broken);
  setenv("KORVIX_SELFTEST_STRIDE", std::to_string(bc.stride).c_str(), 1);
  const auto r = run_korvix(d.path(), std::string("-d 11 ") + bc.args);
  unsetenv("KORVIX_SELFTEST_STRIDE");

  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string stats =
      "Selftest statistics                          \n  number of tests           " + std::to_string(tests) +
      "\n  successful tests          " + std::to_string(tests - wrong - none) + "\n  no factor found           " +
      std::to_string(none) + "\n  wrong factor reported     " + std::to_string(wrong) + "\n\nselftest FAILED!\n\n";
  EXPECT_NE(r.out.find(stats), std::string::npos) << "expected:\n" << stats << "\noutput:\n" << r.out;
  EXPECT_NE(r.out.find("ERROR: selftest failed for M"), std::string::npos);
  EXPECT_NE(r.out.find("  no factor found\n"), std::string::npos);
  EXPECT_NE(r.out.find("  reported result: "), std::string::npos);
  if (bc.rows != 19) {
    EXPECT_NE(r.out.find("Error exit as selftest failed\n"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, BrokenKernel, ::testing::Values(broken_case{"", 19, 1}, broken_case{"-st", 1559, 97}),
                         [](const auto& p) { return p.param.rows == 19 ? std::string("Simple") : "St"; });

}  // namespace
