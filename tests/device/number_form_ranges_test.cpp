// Whole ranges of both number forms worked by the engine in this process,
// one device session per sieve mode, the forms mixed as a work file may mix
// them: each range reports exactly the factors GMP finds by testing every k,
// whichever form ran before it on the session.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/number_form.hpp"
#include "common/run_state.hpp"
#include "driver/selftest.hpp"
#include "engine/sieve.hpp"
#include "engine/tf.hpp"
#include "files/lock_file.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/launch.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

struct range_case {
  const number_form* form;
  uint64_t p;
  int bit_min, bit_max;
};

// Ranges of up to about 2^18 k with factors inside. For 2599843 both numbers
// have factors in the same bit level (2^35), and its Mersenne range runs
// between two of the other form; the exponents near 2^63 run the three-limb
// arithmetic (their factors start above 2^64). Every range starting at 2^1
// holds f = 3 in its bits, which is never a candidate (f > 2p).
const range_case cases[] = {
    {&wagstaff_form(), 2599843, 1, 36},
    {&mersenne_form(), 2599843, 1, 36},
    {&wagstaff_form(), 7672474373ull, 20, 48},
    {&wagstaff_form(), 9223372041121961731ull, 1, 72},
    {&wagstaff_form(), 9223372037776459301ull, 64, 72},
};

// The factors of a results file's "... has a factor: <f> ..." lines, whatever
// names the number in front.
std::multiset<std::string> reported_factors(const std::string& results) {
  std::multiset<std::string> out;
  const std::string mark = " has a factor: ";
  for (const std::string& line : e2e::lines_of(results)) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = at + mark.size();
    out.insert(line.substr(start, line.find(' ', start) - start));
  }
  return out;
}

// Starts a session with the settings of gpu_sieve in a fresh folder, as the
// program's start-up does, and hands it to work (the folder is the working
// directory meanwhile).
void on_session(int gpu_sieve, const std::function<void(run_state&, const testutil::temp_dir&)>& work) {
  testutil::temp_dir dir;
  testutil::scoped_cwd cwd(dir.path());
  testutil::write_file(dir.file("korvix.ini"), e2e::settings({{"GPUSieve", std::to_string(gpu_sieve)},
                                                              {"GPUSievePrimes", "5000"},
                                                              {"GPUSieveSize", "1"},
                                                              {"SievePrimes", "256"},
                                                              {"StopAfterFactor", "0"}}));
  testutil::capture_output cap;
  run_state& rs = test_state;
  const settings& s = testutil::settings_from_file(rs, "korvix.ini");
  int rc = 1;
  testutil::started_device session = testutil::start_session(rs, s, 0, &rc);
  ASSERT_EQ(rc, 0);
  const device_info_t& info = session->device_info;
  rs.threads_per_grid =
      launchable_threads_per_grid(std::min(s.threads_per_grid_max, info.max_threads_per_grid), s.vector_size,
                                  launch_group_limit(rs.gpu_type, info.max_threads_per_block));
  ASSERT_EQ(session.pipe().make_streams(*session, s, rs.threads_per_grid), 0);
  std::string why;
  if (gpu_sieve == 1) {
    ASSERT_TRUE(session.pipe().start_fed_sieve(*session, s, &why)) << why;
  }
  host_sieve sieve;
  rs.sieve = &sieve;
  rs.sieve_primes_upper_limit = s.sieve_primes_max;
  rs.locks = &locks;
  work(rs, dir);
  rs.control.mode = MODE_NORMAL;
  rs.sieve = nullptr;
  rs.device = nullptr;
  rs.pipe = nullptr;
}

// Every case on one session; the factors reported per case.
std::vector<std::multiset<std::string>> run_cases(int gpu_sieve) {
  std::vector<std::multiset<std::string>> found;
  on_session(gpu_sieve, [&](run_state& rs, const testutil::temp_dir& dir) {
    for (const range_case& c : cases) {
      testutil::write_file(dir.file("results.txt"), "");
      assignment a;
      a.form = c.form;
      a.exponent = c.p;
      a.bit_min = c.bit_min;
      a.bit_max = c.bit_max;
      const tf_result r = tf(rs, a, run_flags{}, 0, 0, KERNEL_AUTO);
      EXPECT_EQ(r.status, outcome::done) << number_name(*c.form, c.p);
      found.push_back(reported_factors(testutil::read_file(dir.file("results.txt"))));
    }
  });
  return found;
}

class NumberFormRanges : public ::testing::TestWithParam<int> {};

TEST_P(NumberFormRanges, ReportExactlyTheFactorsGmpFindsForEachForm) {
  const int gpu_sieve = GetParam();
  std::vector<std::set<std::string>> want;
  for (const range_case& c : cases) {
    want.push_back(e2e::factors_in_range(c.p, c.bit_min, c.bit_max, c.form == &wagstaff_form()));
    EXPECT_FALSE(want.back().empty()) << number_name(*c.form, c.p) << ": a range without factors";
  }
  // the fixture: on the shared exponent the two forms' factors differ
  EXPECT_NE(want[0], want[1]);
  const std::vector<std::multiset<std::string>> got = run_cases(gpu_sieve);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const range_case& c = cases[i];
    SCOPED_TRACE(number_name(*c.form, c.p) + " " + std::to_string(c.bit_min) + "-" + std::to_string(c.bit_max));
    EXPECT_EQ(std::set<std::string>(got[i].begin(), got[i].end()), want[i]);
    EXPECT_EQ(got[i].size(), want[i].size()) << "a factor reported twice";
    EXPECT_EQ(got[i].count("3"), 0u);
  }
}

// the host sieve (GPUSieve=0) and the device sieve (GPUSieve=1), side by side
INSTANTIATE_TEST_SUITE_P(BothSieves, NumberFormRanges, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return "GPUSieve" + std::to_string(i.param); });

// The self-test's rows of (2^p + 1)/3, each with every kernel of its bit
// level as -st runs them: the known factor is found exactly once; run as
// 2^p - 1 the same windows find nothing, so the rows tell the forms apart.
TEST_P(NumberFormRanges, SelftestRowsPassInTheirFormOnly) {
  const int gpu_sieve = GetParam();
  std::vector<std::string> failed;
  on_session(gpu_sieve, [&](run_state& rs, const testutil::temp_dir&) {
    known_factor_probe probe(MODE_SELFTEST_HALF);
    const run_flags flags = selftest_flags(MODE_SELFTEST_HALF, probe);
    for (const selftest_case& c : selftest_table_wagstaff) {
      const uint64_t k = selftest_k(c);
      int32_t kernels[SELFTEST_MAX_KERNELS];
      const int n = selftest_kernels(c.bit_level, kernels);
      for (int j = 0; j < n; j++)
        for (const number_form* form : {&wagstaff_form(), &mersenne_form()}) {
          // the other form once per row is enough to show it
          if (form == &mersenne_form() && j > 0) continue;
          assignment a;
          a.form = form;
          a.exponent = c.exp;
          a.bit_min = c.bit_level;
          a.bit_max = c.bit_level + 1;
          probe.aim(0, *form);
          const tf_result r = tf(rs, a, flags, static_cast<int32_t>(k % NUM_CLASSES), k, kernels[j]);
          if (r.status != outcome::done || r.value != (form == &wagstaff_form() ? 0 : 1))
            failed.push_back(number_name(*form, c.exp) + " " + label_of(kernels[j])->name + ": " +
                             std::to_string(static_cast<int>(r.status)) + "/" + std::to_string(r.value));
        }
    }
  });
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

}  // namespace
