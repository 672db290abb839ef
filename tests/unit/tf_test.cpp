// Kernel choice, class test, work estimate, time report and self-test verdict.
#include "engine/tf.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/selftest.hpp"
#include "engine/class_pass.hpp"
#include "opencl/device.hpp"
#include "opencl/pipeline.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

namespace {

struct choice_case {
  int32_t bit_min, bit_max;
  int32_t by_type[8];  // expected row for GPU types 0 .. 7
};

// The host side of a pipeline's result buffer, holding the words of res (no device behind it).
static void hold_results(pipeline& session, const uint32_t* res, size_t bytes) {
  session.h_RES.reset(static_cast<uint32_t*>(std::malloc(bytes)));
  std::memcpy(session.h_RES.get(), res, bytes);
}

TEST(ChooseKernel, RowByGpuTypeAndBitRange) {
  // Types: 0 AUTO, 1 VLIW4, 2 VLIW5, 3 GCN, 4 CPU, 5 APU, 6 NVIDIA, 7 UNKNOWN.
  const choice_case cases[] = {
      {60, 61, {9, 9, 9, 9, 9, 9, 9, 9}},
      {60, 62, {4, 4, 4, 4, 4, 4, 4, 4}},
      {64, 65, {6, 9, 5, 9, 6, 5, 6, 6}},
      {73, 74, {6, 6, 6, 6, 6, 6, 6, 6}},
      {70, 74, {6, 6, 6, 6, 6, 6, 6, 6}},
      {79, 80, {7, 7, 7, 7, 7, 7, 7, 7}},
      {91, 92, {7, 7, 7, 7, 7, 7, 7, 7}},
      {92, 93, {0, 0, 0, 0, 0, 0, 0, 0}},
      {64, 80, {0, 0, 0, 0, 0, 0, 0, 0}},
      {80, 95, {0, 0, 0, 0, 0, 0, 0, 0}},
      // Small ranges go to the 63-bit kernel; 63-64 separates the orders.
      {1, 64, {4, 4, 4, 4, 4, 4, 4, 4}},
      {63, 64, {5, 9, 5, 9, 5, 5, 5, 5}},
      {61, 72, {3, 3, 3, 3, 3, 3, 3, 3}},
      {72, 73, {6, 9, 9, 9, 6, 9, 6, 6}},
  };
  for (const auto& c : cases)
    for (int type = 0; type < 8; type++)
      EXPECT_EQ(choose_kernel(type, c.bit_min, c.bit_max), c.by_type[type])
          << "bits " << c.bit_min << "-" << c.bit_max << " type " << type;
}

// The numbers are what the self-test's lists and the tests hold, the names
// what records show: the device-fed name is the host-fed one with "_gs".
TEST(KernelLabels, NumbersFindTheirNamesInBothFeeds) {
  const struct {
    int32_t kernel;
    const char* host;
    const char* fed;
  } cases[] = {
      {KERNEL_BARRETT79_NS, "korvix_cl_barrett79_ns", "korvix_cl_barrett79_ns_gs"},
      {KERNEL_63, "korvix_cl_63", "korvix_cl_63_gs"},
      {KERNEL_BARRETT92, "korvix_cl_barrett92", "korvix_cl_barrett92_gs"},
      {KERNEL_B15_75, "barrett15_75", "barrett15_75_gs"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(label_of(c.kernel), nullptr) << c.kernel;
    EXPECT_EQ(label_of(c.kernel)->kernel, c.kernel);
    EXPECT_STREQ(label_name(c.kernel, false), c.host);
    EXPECT_STREQ(label_name(c.kernel, true), c.fed);
  }
  for (const kernel_label& l : kernel_labels) EXPECT_EQ(label_of(l.kernel), &l) << l.name;
  // auto, --CLtest's kernel's old number and the old device-fed numbers are no labels
  for (int32_t none : {-1, int32_t{KERNEL_AUTO}, 1, 10, 15, 22}) EXPECT_EQ(label_name(none, false), nullptr) << none;
}

// The residues f = 2kp + 1 mod 8 a form's factors can have: 1 or 7 for
// 2^p - 1, 1 or 3 for (2^p + 1)/3.
bool residue_mod8_allowed(const number_form& form, unsigned m8) {
  return m8 == 1 || m8 == (&form == &wagstaff_form() ? 3u : 7u);
}

// Direct test of the candidates themselves: f = 2kp + 1 must avoid 3, 5, 7, 11
// and have a residue mod 8 the form allows for every k of the class.
bool class_can_hold_factors(const number_form& form, uint32_t p, uint64_t k) {
  for (int j = 0; j < 3; j++) {
    const unsigned __int128 f = static_cast<unsigned __int128>(k + 4620ULL * j) * p * 2 + 1;
    const unsigned m8 = static_cast<unsigned>(f % 8);
    if (f % 3 == 0 || f % 5 == 0 || f % 7 == 0 || f % 11 == 0 || !residue_mod8_allowed(form, m8)) return false;
  }
  return true;
}

const number_form* const FORMS[] = {&mersenne_form(), &wagstaff_form()};

TEST(ClassIsLive, NineHundredSixtyClassesMatchingTheCandidates) {
  const uint32_t primes[] = {13, 1000003, 66362159, 3321928619u, 4294967291u};
  const uint64_t bases[] = {0, 4620ULL * 123456789, 4620ULL * 1996402634923370ULL};
  for (const number_form* form : FORMS)
    for (uint32_t p : primes)
      for (uint64_t base : bases) {
        int live = 0;
        for (int c = 0; c < NUM_CLASSES; c++) {
          const bool got = class_is_live(*form, p, base + c) != 0;
          ASSERT_EQ(got, class_can_hold_factors(*form, p, base + c))
              << form->name_prefix << " p=" << p << " base=" << base << " c=" << c;
          live += got;
        }
        EXPECT_EQ(live, LIVE_CLASSES) << form->name_prefix << " p=" << p << " base=" << base;
      }
}

// The same for exponents beyond 32 bits, where f = 2kp + 1 needs more than
// 128 bits: the candidates' residues come from GMP.
bool class_can_hold_factors_gmp(const number_form& form, uint64_t p, uint64_t k) {
  mpz_t f, t;
  mpz_init(f);
  mpz_init(t);
  bool live = true;
  for (int j = 0; j < 3 && live; j++) {
    const uint64_t kj = k + 4620ULL * j;  // the callers keep it below 2^64
    mpz_import(f, 1, -1, sizeof p, 0, 0, &p);
    mpz_import(t, 1, -1, sizeof kj, 0, 0, &kj);
    mpz_mul(f, f, t);
    mpz_mul_2exp(f, f, 1);
    mpz_add_ui(f, f, 1);
    const unsigned long m8 = mpz_fdiv_ui(f, 8);
    for (unsigned long q : {3ul, 5ul, 7ul, 11ul})
      if (mpz_fdiv_ui(f, q) == 0) live = false;
    if (!residue_mod8_allowed(form, static_cast<unsigned>(m8))) live = false;
  }
  mpz_clear(t);
  mpz_clear(f);
  return live;
}

TEST(ClassIsLive, SixtyFourBitExponentsMatchGmp) {
  // The first primes above 2^32, 2^33 and 2^63, and the biggest below 2^64.
  const uint64_t primes[] = {4294967311ULL, 8589934609ULL, 9223372036854775837ULL, 18446744073709551557ULL};
  const uint64_t top = (~0ULL / 4620 - 3) * 4620;  // the last classes whose three members stay below 2^64
  const uint64_t bases[] = {0, 4620ULL * 123456789, top};
  for (const number_form* form : FORMS)
    for (uint64_t p : primes)
      for (uint64_t base : bases) {
        int live = 0;
        for (int c = 0; c < NUM_CLASSES; c++) {
          const bool got = class_is_live(*form, p, base + c) != 0;
          ASSERT_EQ(got, class_can_hold_factors_gmp(*form, p, base + c))
              << form->name_prefix << " p=" << p << " base=" << base << " c=" << c;
          live += got;
        }
        EXPECT_EQ(live, LIVE_CLASSES) << form->name_prefix << " p=" << p << " base=" << base;
      }
}

// Every known factor f = 2kp + 1 of the data tables (found and checked with
// GMP) lies in a class its form keeps; and every table has a factor whose
// class the other form drops, so the filter could not pass as the other's.
TEST(ClassIsLive, EveryKnownFactorLiesInALiveClass) {
  struct table {
    const char* file;
    const number_form* form;
  };
  const table tables[] = {{"known-factors.tsv", &mersenne_form()},
                          {"known-factors-wide.tsv", &mersenne_form()},
                          {"known-wagstaff-factors.tsv", &wagstaff_form()}};
  for (const table& t : tables) {
    SCOPED_TRACE(t.file);
    const std::string text = testutil::read_file(std::string(KORVIX_SOURCE_DIR) + "/data/" + t.file);
    const number_form& other = t.form == &mersenne_form() ? wagstaff_form() : mersenne_form();
    int rows = 0, dead_for_other = 0;
    size_t at = text.find('\n') + 1;  // past the header
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      // row, p, b, k, ...
      const char* line = text.c_str() + at;
      char* next = nullptr;
      std::strtoull(line, &next, 10);
      const uint64_t p = std::strtoull(next, &next, 10);
      std::strtoull(next, &next, 10);
      const uint64_t k = std::strtoull(next, &next, 10);
      EXPECT_NE(class_is_live(*t.form, p, k), 0) << "p=" << p << " k=" << k;
      dead_for_other += class_is_live(other, p, k) == 0;
      rows++;
      at = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_GT(rows, 300);
    EXPECT_GT(dead_for_other, 0);
  }
}

TEST(GhzDays, WorkEstimate) {
  auto tf_ghz_days = [](uint64_t p, int32_t lo, int32_t hi) {
    assignment a;
    a.exponent = p;
    a.bit_min = lo;
    a.bit_max = hi;
    return ::tf_ghz_days(a);
  };
  // 0.016968 * 1680 * 2^(bit_min-47) * (2^range - 1) / p
  EXPECT_DOUBLE_EQ(tf_ghz_days(66362159, 70, 71), 3.60337391846941);
  EXPECT_DOUBLE_EQ(tf_ghz_days(1000003, 60, 64), 3.502836262691212);
  EXPECT_DOUBLE_EQ(tf_ghz_days(1000003, 47, 48), 0.016968 * 1680 / 1000003);
  // Below 2^47 the integer power of two is 0.
  EXPECT_EQ(tf_ghz_days(1000003, 46, 60), 0.0);
  EXPECT_EQ(tf_ghz_days(1000003, 1, 40), 0.0);
}

TEST(DurationText, UnitsAppearFromTheirFirstWholeCount) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, " 0.000s"},
      {999, " 0.999s"},
      {59999, "59.999s"},
      {60000, " 1m  0.000s"},
      {61001, " 1m  1.001s"},
      {3599999, "59m 59.999s"},
      {3600000, " 1h  0m  0.000s"},
      {86399999, "23h 59m 59.999s"},
      {86400000, "1d  0h  0m  0.000s"},
      {90061001, "1d  1h  1m  1.001s"},
      {10 * 86400000ULL + 3723004, "10d  1h  2m  3.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tf_duration_text(c.first), c.second) << c.first;
}

// The words of each family, put together with GMP, give back f exactly.
// Every label's kernel reports three 32-bit limbs.
TEST(ExpectedFactorWords, RebuildTheFactorFromThirtyTwoBitLimbs) {
  struct fam {
    int32_t kernel;
    unsigned limb;
    unsigned max_bits;
  };
  const fam fams[] = {{4, 32, 96}, {3, 32, 96}, {5, 32, 96}, {9, 32, 96}, {8, 32, 96}, {6, 32, 96}, {7, 32, 96}};
  const uint32_t primes[] = {6599953, 50804297, 601986001, 3321928619u};
  mpz_t f, k, got, word;
  mpz_inits(f, k, got, word, nullptr);
  for (const auto& fm : fams)
    for (uint32_t p : primes)
      for (unsigned bits = 20; bits < fm.max_bits; bits += 7) {
        // k just below the largest k whose f stays under 2^bits, capped at 64 bits.
        mpz_ui_pow_ui(k, 2, bits - 1);
        mpz_fdiv_q_ui(k, k, p);
        mpz_sub_ui(k, k, 3);
        if (mpz_sizeinbase(k, 2) > 64 || mpz_sgn(k) <= 0) continue;
        const uint64_t kv = (static_cast<uint64_t>(mpz_getlimbn(k, 0)));
        mpz_set_ui(f, p);
        mpz_mul(f, f, k);
        mpz_mul_2exp(f, f, 1);
        mpz_add_ui(f, f, 1);

        uint32_t w[3];
        expected_factor_words(fm.kernel, p, kv, w);
        EXPECT_LT(static_cast<uint64_t>(w[1]), 1ULL << fm.limb);
        EXPECT_LT(static_cast<uint64_t>(w[2]), 1ULL << fm.limb);
        mpz_set_ui(got, w[0]);
        mpz_mul_2exp(got, got, fm.limb);
        mpz_add_ui(got, got, w[1]);
        mpz_mul_2exp(got, got, fm.limb);
        mpz_add_ui(got, got, w[2]);
        EXPECT_EQ(mpz_cmp(got, f), 0) << "kernel " << fm.kernel << " p=" << p << " bits=" << bits;
      }
  mpz_clears(f, k, got, word, nullptr);
}

struct verdict_case {
  const char* what;
  uint32_t reported;
  std::vector<int> expected_at;  // positions holding the expected factor
  int result;
  int reported_lines;
};

TEST(SelftestCompare, OnlyTheFirstTenFactorsCount) {
  const uint32_t p = 50804297;
  const uint64_t k = 1777608657747ULL;
  const int32_t kernel = KERNEL_B15_75;
  uint32_t want[3];
  expected_factor_words(kernel, p, k, want);

  const verdict_case cases[] = {
      {"nothing reported", 0, {}, 1, 0},    {"the only factor", 1, {0}, 0, 0},
      {"once among twelve", 12, {9}, 0, 0}, {"only beyond the tenth", 12, {10}, 2, 10},
      {"twice", 3, {0, 2}, 2, 3},           {"a different factor", 1, {}, 2, 1},
  };
  for (const auto& c : cases) {
    // Room for factors beyond the ten the device buffer holds, so a case can place one there.
    uint32_t res[1 + 3 * 12];
    for (int i = 0; i < 1 + 3 * 12; i++) res[i] = 0x01010101u * static_cast<uint32_t>(i + 1);
    res[0] = c.reported;
    for (int pos : c.expected_at) std::memcpy(res + 1 + 3 * pos, want, sizeof want);
    run_state rs{};
    pipeline session;
    hold_results(session, res, sizeof res);
    rs.pipe = &session;

    testutil::capture_output cap;
    const int r = selftest_compare(rs, mersenne_form(), p, k, kernel, c.reported, true);
    const std::string out = cap.out();
    EXPECT_EQ(r, c.result) << c.what;
    size_t lines = 0;
    for (size_t at = out.find("  reported result: "); at != std::string::npos;
         at = out.find("  reported result: ", at + 1))
      lines++;
    EXPECT_EQ(lines, static_cast<size_t>(c.reported_lines)) << c.what << "\n" << out;
    if (c.result == 0) {
      EXPECT_EQ(out, "selftest for M50804297 passed (barrett15_75)!\n") << c.what;
    }
    if (c.result == 1) {
      EXPECT_EQ(out, "ERROR: selftest failed for M50804297 (barrett15_75)\n  no factor found\n");
    }
    if (c.result == 2) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "  expected result: %08X %08X %08X\n", want[0], want[1], want[2]);
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    }
  }
}

TEST(SelftestCompare, SilentPassInTheShortSelftest) {
  uint32_t res[32] = {1};
  expected_factor_words(KERNEL_63, 6599953, 3, res + 1);
  run_state rs{};
  pipeline session;
  hold_results(session, res, sizeof res);
  rs.pipe = &session;
  testutil::capture_output cap;
  EXPECT_EQ(selftest_compare(rs, mersenne_form(), 6599953, 3, KERNEL_63, 1, false), 0);
  EXPECT_EQ(cap.out(), "");
}

struct tuning_case {
  uint64_t avg_wait;
  uint32_t before, min, upper, after;
};

TEST(TuneSievePrimes, EighthUpOrDownWithinTheLimits) {
  const tuning_case cases[] = {
      {600, 25000, 5000, 200000, 28125},                                         // host waits: sieve deeper
      {100, 25000, 5000, 200000, 21875},                                         // device waits: sieve less
      {150, 25000, 5000, 200000, 25000},                                         // 150 to 500 leaves it
      {500, 25000, 5000, 200000, 25000},   {501, 190000, 5000, 200000, 200000},  // capped at the upper limit
      {501, 200000, 5000, 200000, 200000}, {149, 5500, 5000, 200000, 5000},      // raised to the minimum
      {0, 5000, 5000, 200000, 5000},
  };
  for (const auto& c : cases) {
    run_state rs{};
    rs.sieve_primes = c.before;
    testutil::fresh_settings(rs).sieve_primes_min = c.min;
    rs.sieve_primes_upper_limit = c.upper;
    tune_sieve_primes(rs, c.avg_wait);
    EXPECT_EQ(rs.sieve_primes, c.after) << "wait " << c.avg_wait << " from " << c.before;
  }
}

}  // namespace
