// The self-test's loop over rows and kernels, with tf replaced by a recorder.
#include "driver/selftest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "config/settings.hpp"
#include "engine/progress.hpp"
#include "engine/sieve.hpp"
#include "engine/tf.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

namespace {

struct call {
  uint64_t exp;
  int32_t bit_min, bit_max, st_class;
  uint64_t k;
  int32_t kernel;
  uint32_t sieve_primes, upper_limit;
  std::string s, m, l, u;  // progress texts at the time of the call
  const number_form* form;
  run_flags flags;
};

// Filled by recording_tf and read by the tests. SetUp empties it, but run() does not, so a test
// that runs the self-test twice has to clear it in between.
std::vector<call> calls;
// Left empty, it makes each call report verdict 0, which the self-test counts as a success.
std::function<tf_result(run_state&, int)> answer;  // result for the n-th call (from 0)

// A call that ran its class, with the verdict v.
tf_result said(int v) {
  return {outcome::done, v};
}

// Finds the field by its format letter. The letters asked for here must also stand in the
// progress_format that SetUp chooses.
std::string text_of(const run_state& rs, char letter) {
  return rs.progress_fields[progress_field_index(letter)].text;
}

// Takes the place of tf in the self-test: it notes the arguments and the state, then returns
// whatever verdict the test has prepared.
tf_result recording_tf(run_state& rs, const assignment& stage, const run_flags& flags, int32_t st_class, uint64_t k,
                       int32_t kernel) {
  // The call is stored before the answer is asked for, so an answer function may already read
  // calls[n] for its own n. The values follow the order of the members in the struct.
  calls.push_back({stage.exponent, stage.bit_min, stage.bit_max, st_class, k, kernel, rs.sieve_primes,
                   rs.sieve_primes_upper_limit, text_of(rs, 's'), text_of(rs, 'M'), text_of(rs, 'l'), text_of(rs, 'u'),
                   stage.form, flags});
  return answer ? answer(rs, static_cast<int>(calls.size()) - 1) : said(0);
}

// Gives each test a new run_state and empty records, while one host_sieve, built once for the
// suite, is lent to them all. Tests call run() and then look at calls, out and rs.
class Selftest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sieve_ = new host_sieve(); }
  static void TearDownTestSuite() {
    delete sieve_;
    sieve_ = nullptr;
  }
  static inline host_sieve* sieve_ = nullptr;
  void SetUp() override {
    calls.clear();
    answer = nullptr;
    // The state is replaced first, since this also drops the sieve pointer and the settings, which
    // the lines below put back.
    rs = run_state{};
    rs.sieve = sieve_;
    settings& cfg = testutil::fresh_settings(rs);
    // A million primes is more than there are below the smallest exponent of the simple form,
    // 6599953, but fewer than there are below its other exponents, so just that row forces a lower
    // limit.
    cfg.sieve_primes = 1000000;
    cfg.sieve_primes_max = 1000000;
    cfg.progress_format = "%s|%M|%l|%u";
    apply_settings(rs, cfg);
  }

  // Runs the self-test with the recorder in place of tf and keeps the printed text in out,
  // replacing that of an earlier run. The returned number is the self-test's own result.
  int run(int form, bool wide_work = false, bool wagstaff_work = false) {
    testutil::capture_output cap;
    const int r = selftest(rs, form, wide_work, wagstaff_work, recording_tf);
    out = cap.out();
    return r;
  }

  run_state rs;
  std::string out;
};

// Odd primes below n (the sieve's table starts at 3), by a plain sieve.
uint32_t odd_primes_below(uint32_t n) {
  std::vector<bool> composite(n, false);
  uint32_t count = 0;
  for (uint32_t i = 3; i < n; i += 2) {
    if (composite[i]) continue;
    count++;
    // Smaller multiples already have a smaller odd factor, so crossing out starts at the square,
    // which needs 64 bits for large i. The step of 2 * i skips even multiples: for i = 3 it visits
    // 9, 15, 21. With n = 20 the count is 7, from 3 up to 19.
    for (uint64_t j = static_cast<uint64_t>(i) * i; j < n; j += 2 * i) composite[j] = true;
  }
  return count;
}

// Each row lists its kernels in the order tf must receive them. The 17 rows here add up to 50
// calls, while the headings count 19 test cases, so a change to the start-up rows has to be
// carried into both numbers.
TEST_F(Selftest, SimpleFormCallsTfPerRowWithKernelsLastCollectedFirst) {
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 0);
  struct expected {
    uint32_t exp;
    int32_t b;
    uint64_t k;
    std::vector<int32_t> kernels;
  };
  const expected rows[] = {
      {53015323u, 87, 2589820601322255465ull, {7}},
      {601983997u, 65, 49948926615ull, {9, 5, 7, 6, 3}},
      {49635893u, 67, 2822192209735ull, {9, 5, 7, 6, 3}},
      {51375383u, 69, 6940180143997ull, {9, 5, 7, 6, 3}},
      {51406301u, 70, 13876172279503ull, {9, 7, 6, 3}},
      {47644171u, 70, 24735972078953ull, {9, 7, 6, 3}},
      {51038681u, 71, 40470748619263ull, {9, 7, 6, 3}},
      {49717271u, 71, 44611668558205ull, {9, 7, 6, 3}},
      {50752613u, 72, 48930580734708ull, {9, 7, 6}},
      {50908933u, 72, 65755731907307ull, {9, 7, 6}},
      {53076719u, 73, 120985819416700ull, {7, 6}},
      {53123843u, 74, 341136139967028ull, {7, 6}},
      {60009109u, 34, 171, {4}},
      {60002273u, 34, 211, {4}},
      {60004333u, 63, 136606426127ull, {9, 5, 3, 4}},
      {3321928703u, 90, 216815004777177520ull, {7}},
      {6599953u, 25, 3, {4}},
  };
  size_t n = 0;
  for (const expected& e : rows) {
    for (int32_t kernel : e.kernels) {
      // Stops the test before an index past the recorded calls is used, in case the self-test made
      // fewer than expected.
      ASSERT_LT(n, calls.size());
      const call& c = calls[n++];
      SCOPED_TRACE("call " + std::to_string(n) + " M" + std::to_string(e.exp));
      EXPECT_EQ(c.exp, e.exp);
      EXPECT_EQ(c.bit_min, e.b);
      // A row covers one bit level. In the last row, k = 3 gives the factor 2 * 3 * 6599953 + 1 =
      // 39599719, which lies between 2^25 and 2^26.
      EXPECT_EQ(c.bit_max, e.b + 1);
      EXPECT_EQ(c.k, e.k);
      // The class is the remainder of k: 49948926615 % 4620 is 4515, and a small k such as 171 is
      // its own class.
      EXPECT_EQ(c.st_class, static_cast<int32_t>(e.k % 4620));
      EXPECT_EQ(c.kernel, kernel);
    }
  }
  // Catches surplus calls, which the loop above would not notice.
  EXPECT_EQ(n, calls.size());
  EXPECT_EQ(calls.size(), 50u);
  // Not a terminal here: whole lines.
  EXPECT_NE(out.find("########## testcase 1/19 (#2597) ##########\n"), std::string::npos);
  EXPECT_NE(out.find("########## testcase 19/19 (#1557) ##########\n"), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_NE(out.find("Selftest statistics                          \n  number of tests           50\n"
                     "  successful tests          50\n\nselftest PASSED!\n\n"),
            std::string::npos)
      << out;
}

TEST_F(Selftest, LargerFormsRunTheTableRowsInOrderThenTheWideAndWagstaffRows) {
  for (const auto& [form, table] : {std::pair{MODE_SELFTEST_HALF, 1559}, {MODE_SELFTEST_FULL, 2600}}) {
    // Rows are numbered through three tables: first the chosen part of the main table, then the
    // wide rows, then the Wagstaff rows. An index is turned into a table position by subtracting
    // the lengths before it.
    const int rows = table + SELFTEST_WIDE_ROWS + SELFTEST_WAGSTAFF_ROWS;
    calls.clear();
    // Both work flags are false here, yet the wide and Wagstaff rows are expected, because the
    // larger forms run them regardless.
    EXPECT_EQ(run(form), 0);
    // (form, exponent, k, kernel) of every call, row by row.
    std::vector<std::tuple<const number_form*, uint64_t, uint64_t, int32_t>> want, got;
    for (int i = 0; i < rows; i++) {
      const bool wagstaff = i >= table + SELFTEST_WIDE_ROWS;
      const selftest_case& c = i < table  ? selftest_table[i]
                               : wagstaff ? selftest_table_wagstaff[i - table - SELFTEST_WIDE_ROWS]
                                          : selftest_table_wide[i - table];
      int32_t kernels[SELFTEST_MAX_KERNELS];
      const int n = selftest_kernels(c.bit_level, kernels);
      for (int j = 0; j < n; j++)
        want.emplace_back(wagstaff ? &wagstaff_form() : &mersenne_form(), c.exp, selftest_k(c), kernels[j]);
    }
    for (const call& c : calls) got.emplace_back(c.form, c.exp, c.k, c.kernel);
    // Comparing the whole lists checks order, number and content of the calls at once.
    EXPECT_EQ(got, want) << "form " << form;
    EXPECT_NE(out.find("########## testcase " + std::to_string(rows) + "/" + std::to_string(rows) + " ##########\n"),
              std::string::npos);
    // No heading may follow the last row. Headings of these forms carry no row number in brackets,
    // unlike those of the simple form.
    EXPECT_EQ(out.find("########## testcase " + std::to_string(rows + 1) + "/"), std::string::npos);
    EXPECT_NE(out.find("  number of tests           " + std::to_string(calls.size()) + "\n"), std::string::npos);
  }
}

TEST_F(Selftest, SimpleFormAddsTheWideStartupRowOnlyForWideWork) {
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE, false), 0);
  EXPECT_EQ(calls.size(), 50u);
  // Without wide work the exponents stay within 32 bits.
  for (const call& c : calls) EXPECT_LT(c.exp, 1ULL << 32);

  calls.clear();
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE, true), 0);
  const selftest_case& w = selftest_table_wide[selftest_wide_startup_row];
  int32_t kernels[SELFTEST_MAX_KERNELS];
  const size_t n = static_cast<size_t>(selftest_kernels(w.bit_level, kernels));
  // The wide row comes after the usual 50 calls, so its own calls start at index 50. The assertion
  // protects the indexing below.
  ASSERT_EQ(calls.size(), 50u + n);
  for (size_t j = 0; j < n; j++) {
    EXPECT_EQ(calls[50 + j].exp, w.exp);
    EXPECT_EQ(calls[50 + j].k, selftest_k(w));
    EXPECT_EQ(calls[50 + j].kernel, kernels[j]);
  }
  // The added row also raises the total in the first heading, from 19 to 20.
  EXPECT_NE(out.find("########## testcase 1/20 (#2597) ##########\n"), std::string::npos);
  EXPECT_NE(
      out.find("########## testcase 20/20 (wide #" + std::to_string(selftest_wide_startup_row) + ") ##########\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("  number of tests           " + std::to_string(50 + n) + "\n"), std::string::npos);
}

// Work of (2^p + 1)/3 adds its start-up row after the wide one, run as that
// form; the verdict names the number of the row's form.
TEST_F(Selftest, SimpleFormAddsTheWagstaffStartupRowForWagstaffWork) {
  const selftest_case& w = selftest_table_wagstaff[selftest_wagstaff_startup_row];
  int32_t kernels[SELFTEST_MAX_KERNELS];
  const size_t n = static_cast<size_t>(selftest_kernels(w.bit_level, kernels));
  const size_t n_wide =
      static_cast<size_t>(selftest_kernels(selftest_table_wide[selftest_wide_startup_row].bit_level, kernels));
  // Counting the wide row's kernels wrote over the same buffer, so the Wagstaff kernels are
  // fetched again for the comparison below.
  selftest_kernels(w.bit_level, kernels);
  for (bool wide : {false, true}) {
    calls.clear();
    // every test reports nothing, so each says which number it tested
    answer = [](run_state& state, int i) {
      // The verdict comes from the probe the self-test passed in the flags of this very call, with
      // no factor reported, so the test fails and an error naming the number is printed.
      return said(calls[i].flags.probe->verdict(state, calls[i].exp, calls[i].k, calls[i].kernel, 0));
    };
    EXPECT_EQ(run(MODE_SELFTEST_SIMPLE, wide, true), 1);
    // Index of the first Wagstaff call: 50, or further on by the wide row's kernels when that row
    // runs too.
    const size_t first = 50 + (wide ? n_wide : 0);
    ASSERT_EQ(calls.size(), first + n);
    for (size_t j = 0; j < calls.size(); j++)
      EXPECT_EQ(calls[j].form, j < first ? &mersenne_form() : &wagstaff_form()) << j;
    for (size_t j = 0; j < n; j++) {
      EXPECT_EQ(calls[first + j].exp, w.exp);
      EXPECT_EQ(calls[first + j].k, selftest_k(w));
      EXPECT_EQ(calls[first + j].kernel, kernels[j]);
    }
    // The 19 usual rows plus the Wagstaff row make 20, and 21 with the wide row.
    const std::string rows = std::to_string(wide ? 21 : 20);
    EXPECT_NE(out.find("########## testcase " + rows + "/" + rows + " (Wagstaff #" +
                       std::to_string(selftest_wagstaff_startup_row) + ") ##########\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ERROR: selftest failed for W" + std::to_string(w.exp) + " ("), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: selftest failed for M" + std::to_string(calls[0].exp) + " ("), std::string::npos);
  }
}

// The known factor's k stays inside its window at every offset, the edges
// and beyond them included, with a class step of room on either side.
TEST(SelftestWindow, KStaysInsideAtEveryOffset) {
  const uint64_t w = 100000000000ULL, len = 3 * w, c = NUM_CLASSES;
  // Covers both edges, one step to either side of the allowed limits, the middle, and values past
  // the window's end.
  const uint64_t offsets[] = {0, 1, c - 1, c, c + 1, w, len / 2, len - c - 1, len - c, len - 1, len, UINT64_MAX};
  struct range {
    uint64_t lo, hi, k;
  };
  const range ranges[] = {
      {1000000000000ULL, 2000000000000ULL, 1500000000123ULL},  // k in the middle
      {1000000000000ULL, 2000000000000ULL, 1000000000007ULL},  // k at the range's start
      {1000000000000ULL, 2000000000000ULL, 1999999999999ULL},  // k at its end
      {1ULL << 62, 1ULL << 63, (1ULL << 62) + 12345},
  };
  for (const range& r : ranges) {
    for (uint64_t before : offsets) {
      SCOPED_TRACE("k " + std::to_string(r.k) + " offset " + std::to_string(before));
      uint64_t lo = r.lo, hi = r.hi;
      // lo and hi go in as the full range and come back as the window cut out of it.
      selftest_window_at(w, before, r.k, &lo, &hi);
      EXPECT_GE(lo, r.lo);
      EXPECT_LE(hi, r.hi);
      EXPECT_LE(hi - lo, len);
      // the sieve starts at the class cycle below lo
      EXPECT_LE(lo / c * c + c, r.k + (lo == r.lo ? c : 0));
      EXPECT_GE(hi, std::min(r.hi, r.k + c));  // the range's own end holds k as in a normal run
      // Repeats the expected clamping: offset 0 becomes c, and UINT64_MAX becomes len - c. As b
      // stays below each k used here, the subtraction below cannot wrap.
      const uint64_t b = before < c ? c : before > len - c ? len - c : before;
      // The exact position is checked only where the whole window fits into the range. For k =
      // 1000000000007, just 7 above its start, the window would begin too early, and only the
      // bounds above apply.
      if (r.k - b >= r.lo && r.k - b + len <= r.hi) {
        EXPECT_EQ(lo, r.k - b);  // the whole length, at the offset
        EXPECT_EQ(hi - lo, len);
      }
    }
  }
  // A range of three windows or less is run whole, whatever the offset.
  for (uint64_t before : offsets) {
    uint64_t lo = 5000, hi = 5000 + len;
    selftest_window_at(w, before, 7000, &lo, &hi);
    EXPECT_EQ(lo, 5000u);
    EXPECT_EQ(hi, 5000 + len);
  }
}

TEST(SelftestWindow, OffsetsSpreadOverTheWindowAndFollowTheSeed) {
  const uint64_t w = 20000000000ULL, c = NUM_CLASSES;
  uint64_t lowest = UINT64_MAX, highest = 0;
  int same = 0;
  for (int test = 0; test < 2000; test++) {
    // The offset depends on the seed, the test number and the window size. It leaves a class step
    // of room at both ends of the three windows.
    const uint64_t o = selftest_window_offset(42, test, w);
    ASSERT_GE(o, c);
    ASSERT_LE(o, 3 * w - c);
    lowest = std::min(lowest, o);
    highest = std::max(highest, o);
    // The same seed must give the same offset again, so that a run can be repeated.
    EXPECT_EQ(o, selftest_window_offset(42, test, w));
    if (o == selftest_window_offset(43, test, w)) same++;
  }
  // spread over the window, not near one place
  EXPECT_LT(lowest, w / 2);
  EXPECT_GT(highest, 3 * w - w / 2);
  EXPECT_LT(same, 5);

  // The largest 64-bit value must be read in full, while a number followed by other characters
  // must not be taken as that number.
  setenv("KORVIX_SELFTEST_SEED", "18446744073709551615", 1);
  EXPECT_EQ(selftest_seed(), UINT64_MAX);
  setenv("KORVIX_SELFTEST_SEED", "12x", 1);
  const uint64_t a = selftest_seed();
  unsetenv("KORVIX_SELFTEST_SEED");
  EXPECT_NE(a, 12u);
}

TEST_F(Selftest, StatisticsCountEveryKindOfResult) {
  // 50 calls: results cycle 0, 1, 2, interrupted, 0.
  answer = [](run_state&, int n) {
    // Verdict 0 is a success, 1 no factor and 2 a wrong factor. An interrupted outcome without the
    // quit flag set counts as an unknown value and the run goes on. Ten cycles of five give 20,
    // 10, 10 and 10.
    const tf_result cycle[] = {said(0), said(1), said(2), {outcome::interrupted}, said(0)};
    return cycle[n % 5];
  };
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 1);
  EXPECT_NE(out.find("Selftest statistics                          \n"
                     "  number of tests           50\n"
                     "  successful tests          20\n"
                     "  no factor found           10\n"
                     "  wrong factor reported     10\n"
                     "  unknown return value      10\n"
                     "\nselftest FAILED!\n\n"),
            std::string::npos)
      << out;
}

TEST_F(Selftest, FatalEndsAtOnceWithoutStatistics) {
  for (outcome stop : {outcome::failed, outcome::device_fault}) {
    calls.clear();
    // The third call ends the run, so two good results come before it and nothing may be called
    // after it.
    answer = [stop](run_state&, int n) { return n == 2 ? tf_result{stop} : said(0); };
    EXPECT_EQ(run(MODE_SELFTEST_HALF), SELFTEST_STOPPED);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(out.find("Selftest statistics"), std::string::npos) << out;
    // The configured number of sieve primes must be in place after an early stop too.
    EXPECT_EQ(rs.sieve_primes, 1000000u);
  }
}

// An interrupt ends the run after the current test; a run cut short is no
// pass, and a test that tf stopped before its class did not run at all.
TEST_F(Selftest, InterruptEndsAfterTheCurrentTest) {
  struct interrupt_case {
    const char* what;
    int form;
    int quit_at;             // the call during which the interrupt comes
    tf_result result_there;  // tf's result for that call
    tf_result result_after;  // tf's result for the calls before it
    int want;
    size_t calls;
    std::string verdict;
  };
  // Added up from the tables, so the expected text follows when rows are added.
  int half_tests = 0;  // what -st runs in all, the wide and Wagstaff rows too
  for (int i = 0; i < 1559 + SELFTEST_WIDE_ROWS + SELFTEST_WAGSTAFF_ROWS; i++) {
    int32_t kernels[SELFTEST_MAX_KERNELS];
    half_tests += selftest_kernels(selftest_row(MODE_SELFTEST_HALF, i).bit_level, kernels);
  }
  // A call stopped before its class is recorded but not counted as a test, hence 3 calls and 2
  // tests in the second case. An earlier failure outranks the interrupt, and an interrupt during
  // the last of the 50 tests leaves a complete run, which passes.
  const interrupt_case cases[] = {
      {"during the third of 50 tests", MODE_SELFTEST_SIMPLE, 2, said(0), said(0), SELFTEST_INTERRUPTED, 3,
       "  number of tests           3\n  successful tests          3\n\n"
       "selftest INTERRUPTED: 3 of 50 tests run, 3 passed\n\n"},
      {"before the third test's class",
       MODE_SELFTEST_SIMPLE,
       2,
       {outcome::interrupted},
       said(0),
       SELFTEST_INTERRUPTED,
       3,
       "  number of tests           2\n  successful tests          2\n\n"
       "selftest INTERRUPTED: 2 of 50 tests run, 2 passed\n\n"},
      {"after a failed test", MODE_SELFTEST_SIMPLE, 2, said(0), said(1), 1, 3,
       "  number of tests           3\n  successful tests          1\n  no factor found           2\n\n"
       "selftest FAILED!\n\n"},
      {"during the last test", MODE_SELFTEST_SIMPLE, 49, said(0), said(0), 0, 50,
       "  number of tests           50\n  successful tests          50\n\nselftest PASSED!\n\n"},
      {"in -st, during the first test", MODE_SELFTEST_HALF, 0, said(0), said(0), SELFTEST_INTERRUPTED, 1,
       "  number of tests           1\n  successful tests          1\n\n"
       "selftest INTERRUPTED: 1 of " +
           std::to_string(half_tests) + " tests run, 1 passed\n\n"},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // The case before has set the flag, and it would otherwise end this run too early.
    rs.control.quit = 0;
    answer = [&c](run_state& r, int n) {
      if (n < c.quit_at) return c.result_after;
      // Raises the flag from inside the call, as an interrupt arriving during a test would.
      r.control.quit = 1;
      return c.result_there;
    };
    EXPECT_EQ(run(c.form), c.want);
    EXPECT_EQ(calls.size(), c.calls);
    EXPECT_NE(out.find("Selftest statistics                          \n" + c.verdict), std::string::npos) << out;
  }
}

TEST_F(Selftest, SievePrimesIsCappedBelowEachExponentAndRestored) {
  EXPECT_EQ(run(MODE_SELFTEST_SIMPLE), 0);
  ASSERT_EQ(calls.size(), 50u);
  const uint32_t below = odd_primes_below(6599953);
  // Makes sure that the last row really needs a lower limit; otherwise the checks below would show
  // nothing.
  ASSERT_LT(below, 1000000u);
  char s_text[16];
  // Below a million the number has at most six digits, so the seven-character field starts with a
  // blank.
  std::snprintf(s_text, sizeof s_text, "%7d", static_cast<int>(below));
  // Row 2597 first (p = 53015323): nothing to lower.
  EXPECT_EQ(calls.front().sieve_primes, 1000000u);
  EXPECT_EQ(calls.front().upper_limit, 1000000u);
  EXPECT_EQ(calls.front().s, "1000000");
  // Row 1557 last (p = 6599953).
  const call& last = calls.back();
  EXPECT_EQ(last.upper_limit, below);
  EXPECT_EQ(last.sieve_primes, below);
  EXPECT_EQ(last.s, s_text);
  // The exponent is padded on the right to ten characters.
  EXPECT_EQ(last.m, "6599953   ");
  EXPECT_EQ(last.l, "25");
  EXPECT_EQ(last.u, "26");
  EXPECT_EQ(rs.sieve_primes, 1000000u);
  // Only sieve_primes returns to its configured value; the upper limit keeps what the last row
  // set.
  EXPECT_EQ(rs.sieve_primes_upper_limit, below);
}

}  // namespace
