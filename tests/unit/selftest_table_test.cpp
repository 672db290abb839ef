// The known-factor table: every row a real factor, equal to its source TSV,
// and the kernel lists the self-test derives per bit level.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "driver/selftest.hpp"
#include "engine/tf.hpp"

namespace {

// Gives the k of a main-table row as one 64-bit number. The row is used as an index unchecked, so
// callers keep it within 0 to SELFTEST_ROWS - 1.
uint64_t k_of(int row) {
  return selftest_k(selftest_table[row]);
}

// Proves each row by arithmetic instead of comparing it with stored data. It rebuilds f in GMP,
// because f reaches bit level 94 and does not fit 64 bits, then checks that f divides 2^p - 1,
// that f lies at the stated bit level and that p is prime. Exponents go in through GMP's unsigned
// long calls, so the wide table needs a platform where that type has 64 bits.
void expect_known_factors(const selftest_case* table, int rows) {
  mpz_t f, r, two, p;
  mpz_inits(f, r, two, p, nullptr);
  mpz_set_ui(two, 2);
  for (int i = 0; i < rows; i++) {
    const selftest_case& c = table[i];
    SCOPED_TRACE("row " + std::to_string(i));
    // k = 0 would give f = 1, which is no factor worth testing. The ASSERT leaves only this
    // helper, so a caller still goes on to its next table.
    ASSERT_GT(selftest_k(c), 0u);
    // f = 2kp + 1
    mpz_set_ui(f, c.k_hi);
    // k is stored in two halves, k = k_hi * 2^32 + k_lo. For row 0, 1777608657747 = 413 * 2^32 +
    // 3787164499.
    mpz_mul_2exp(f, f, 32);
    mpz_add_ui(f, f, c.k_lo);
    mpz_mul_ui(f, f, c.exp);
    mpz_mul_2exp(f, f, 1);
    mpz_add_ui(f, f, 1);
    // 2^p mod f is 1 exactly when f divides 2^p - 1. The modular power never builds 2^p itself,
    // which would have p + 1 bits.
    mpz_powm_ui(r, two, c.exp, f);
    EXPECT_EQ(mpz_cmp_ui(r, 1), 0) << "f does not divide 2^p-1";
    // The bit length less one is the floor of log2(f). Row 1557 has k = 3 and p = 6599953, so f =
    // 39599719, which takes 26 bits and gives bit level 25.
    EXPECT_EQ(static_cast<int>(mpz_sizeinbase(f, 2)) - 1, c.bit_level) << "f outside 2^b..2^(b+1)";
    mpz_set_ui(p, c.exp);
    // GMP returns 2 for a proven prime and 1 for a probable one, so anything but 0 passes.
    EXPECT_NE(mpz_probab_prime_p(p, 25), 0) << "exponent not prime";
  }
  mpz_clears(f, r, two, p, nullptr);
}

TEST(SelftestTable, EveryRowIsAFactorOfAPrimeExponentAtItsBitLevel) {
  {
    // The inner braces end this trace before the second table starts. Without them a failure in
    // the wide table would be reported under both names.
    SCOPED_TRACE("table");
    expect_known_factors(selftest_table, SELFTEST_ROWS);
  }
  SCOPED_TRACE("wide table");
  expect_known_factors(selftest_table_wide, SELFTEST_WIDE_ROWS);
}

// Every wide row is a row of the wide TSV; each kernel label meets at least
// two of them, and every exponent band holds one.
TEST(SelftestTable, WideRowsComeFromTheirTsvAndCoverEveryKernelAndBand) {
  const std::string path = std::string(KORVIX_SOURCE_DIR) + "/data/known-factors-wide.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::string line;
  // Reads past the header line, which would fail the numeric parsing below.
  ASSERT_TRUE(std::getline(in, line));
  std::vector<std::tuple<uint64_t, int, uint64_t>> tsv;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    unsigned long long row, p, k;
    int b;
    // The row number is parsed only to reach the columns after it. Whatever follows k on the line
    // is ignored.
    ASSERT_TRUE(ls >> row >> p >> b >> k) << line;
    tsv.emplace_back(p, b, k);
  }
  for (int i = 0; i < SELFTEST_WIDE_ROWS; i++) {
    const selftest_case& c = selftest_table_wide[i];
    // Looks the row up by exponent, bit level and k, so the wide table may be a selection of the
    // TSV in any order. The main table, in contrast, has to match its file line by line.
    EXPECT_NE(std::find(tsv.begin(), tsv.end(), std::make_tuple(c.exp, static_cast<int>(c.bit_level), selftest_k(c))),
              tsv.end())
        << "wide row " << i;
  }

  // Counts how many wide rows each kernel would run on, using the same kernel choice by bit level
  // that the self-test makes.
  std::map<int32_t, int> per_kernel;
  for (int i = 0; i < SELFTEST_WIDE_ROWS; i++) {
    int32_t kernels[SELFTEST_MAX_KERNELS];
    const int n = selftest_kernels(selftest_table_wide[i].bit_level, kernels);
    for (int j = 0; j < n; j++) per_kernel[kernels[j]]++;
  }
  // A label that was never counted reads as 0 through operator[], so a kernel without rows fails
  // here and is not passed over.
  for (int32_t kernel : {3, 4, 5, 6, 7, 9}) EXPECT_GE(per_kernel[kernel], 2) << "kernel " << kernel;

  // Both ends of a band are inclusive. Neighbouring bands share a power of two, but such a number
  // is not prime, so no valid exponent is counted twice.
  const std::pair<uint64_t, uint64_t> bands[] = {
      {100000, 1000000},        {1ULL << 32, 1ULL << 33}, {1ULL << 33, 1ULL << 34}, {1ULL << 40, 1ULL << 41},
      {1ULL << 48, 1ULL << 49}, {1ULL << 56, 1ULL << 57}, {1ULL << 63, UINT64_MAX}};
  for (const auto& [lo, hi] : bands) {
    int n = 0;
    for (int i = 0; i < SELFTEST_WIDE_ROWS; i++)
      if (selftest_table_wide[i].exp >= lo && selftest_table_wide[i].exp <= hi) n++;
    EXPECT_GE(n, 1) << "band from " << lo;
  }
  // The start-up row is used as an index next, so its range is asserted first. It must then have
  // an exponent of 2^32 or more and at least one kernel, or adding it to the start-up test would
  // exercise nothing wide.
  ASSERT_GE(selftest_wide_startup_row, 0);
  ASSERT_LT(selftest_wide_startup_row, SELFTEST_WIDE_ROWS);
  const selftest_case& startup = selftest_table_wide[selftest_wide_startup_row];
  EXPECT_GE(startup.exp, 1ULL << 32);
  int32_t kernels[SELFTEST_MAX_KERNELS];
  EXPECT_GT(selftest_kernels(startup.bit_level, kernels), 0);
}

std::string tsv_path() {
  return std::string(KORVIX_SOURCE_DIR) + "/data/known-factors.tsv";
}

// Compares table and file in step, with n as both the expected row number and the table index, so
// a missing, repeated or reordered line shows up at the place where it occurs.
TEST(SelftestTable, EqualsTheSourceTsv) {
  std::ifstream in(tsv_path());
  ASSERT_TRUE(in) << "cannot read " << tsv_path();
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // Further header columns are allowed.
  EXPECT_EQ(line.rfind("row\tp\tb\tk\tf", 0), 0u) << line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    long long row;
    unsigned long long p, k;
    int b;
    ASSERT_TRUE(ls >> row >> p >> b >> k) << line;
    ASSERT_EQ(row, n);
    // Stops a file that is longer than the table before the index runs past its end. A file that
    // is too short is caught by the final count.
    ASSERT_LT(n, SELFTEST_ROWS);
    const selftest_case& c = selftest_table[n];
    EXPECT_EQ(c.exp, p) << "row " << n;
    EXPECT_EQ(c.bit_level, b) << "row " << n;
    EXPECT_EQ(selftest_k(c), k) << "row " << n;
    n++;
  }
  EXPECT_EQ(n, SELFTEST_ROWS);
}

TEST(SelftestTable, BlocksHoldTheirExponentAndBitRanges) {
  struct block {
    int first, last;
    uint32_t p_lo, p_hi;
    int b_lo, b_hi;
  };
  // The blocks join without gaps or overlap from row 0 to row 2599, and all bounds are inclusive.
  // A change to the table that shifts rows has to move these limits too.
  const block blocks[] = {
      {0, 678, 43996961u, 60009997u, 26, 90},         {679, 1319, 332192857u, 800009933u, 29, 84},
      {1320, 1556, 3321928097u, 3321933971u, 32, 94}, {1557, 1557, 6599953u, 6599953u, 25, 25},
      {1558, 2597, 53000183u, 59099087u, 63, 87},     {2598, 2599, 601983997u, 601986001u, 65, 65},
  };
  for (const block& bl : blocks) {
    for (int i = bl.first; i <= bl.last; i++) {
      const selftest_case& c = selftest_table[i];
      EXPECT_TRUE(c.exp >= bl.p_lo && c.exp <= bl.p_hi) << "row " << i << " p " << c.exp;
      EXPECT_TRUE(c.bit_level >= bl.b_lo && c.bit_level <= bl.b_hi) << "row " << i << " b " << c.bit_level;
    }
  }
}

// Pins a few rows by literal value, then scans the whole table to show that the rows described as
// smallest or largest really are the extremes.
TEST(SelftestTable, NamedRows) {
  struct named {
    int row;
    uint32_t p;
    int b;
    uint64_t k;
  };
  const named rows[] = {
      {0, 50804297u, 67, 1777608657747ull},
      {2599, 601986001u, 65, 34847593440ull},
      {1557, 6599953u, 25, 3},                          // smallest exponent and bit level
      {1328, 3321933971u, 32, 1},                       // largest exponent
      {210, 51612269u, 90, 17856408109488433059ull},    // largest k
      {1556, 3321928619u, 94, 5842180456452690237ull},  // largest bit level
  };
  for (const named& n : rows) {
    EXPECT_EQ(selftest_table[n.row].exp, n.p) << "row " << n.row;
    EXPECT_EQ(selftest_table[n.row].bit_level, n.b) << "row " << n.row;
    EXPECT_EQ(k_of(n.row), n.k) << "row " << n.row;
  }
  // Each minimum starts above and each maximum below the values in the table, so the first row
  // replaces them all.
  uint64_t p_min = UINT64_MAX, p_max = 0;
  int b_min = 1000, b_max = 0;
  uint64_t k_max = 0;
  std::vector<int> k_one;
  for (int i = 0; i < SELFTEST_ROWS; i++) {
    const selftest_case& c = selftest_table[i];
    p_min = std::min(p_min, c.exp);
    p_max = std::max(p_max, c.exp);
    b_min = std::min(b_min, c.bit_level);
    b_max = std::max(b_max, c.bit_level);
    k_max = std::max(k_max, k_of(i));
    if (k_of(i) == 1) k_one.push_back(i);
  }
  EXPECT_EQ(p_min, 6599953u);
  EXPECT_EQ(p_max, 3321933971u);
  EXPECT_EQ(b_min, 25);
  EXPECT_EQ(b_max, 94);
  EXPECT_EQ(k_max, 17856408109488433059ull);
  std::vector<int> runs;
  // The rows with k = 1, where f is simply 2p + 1, form four inclusive runs of 21, 17, 18 and 9
  // rows. The runs are expanded into 65 row numbers in ascending order, the order in which the
  // scan collected them.
  for (auto [a, b] : {std::pair{211, 231}, {679, 695}, {981, 998}, {1320, 1328}})
    for (int i = a; i <= b; i++) runs.push_back(i);
  EXPECT_EQ(k_one, runs);
}

// Copies only the n entries that were filled in and keeps their order, so comparing two results
// also checks the order of the kernels. A bit level without kernels gives an empty vector.
std::vector<int32_t> kernels_for(int32_t b) {
  int32_t out[SELFTEST_MAX_KERNELS];
  const int n = selftest_kernels(b, out);
  return std::vector<int32_t>(out, out + n);
}

// Ties the simple form's row list to the table and to the kernels. The kernel lists are in calling
// order.
TEST(SelftestTable, SimpleTestRowsAndTheirKernels) {
  struct simple_case {
    int row;
    uint32_t p;
    int b;
    uint64_t k;
    std::vector<int32_t> kernels;
  };
  const simple_case cases[SELFTEST_SIMPLE_ROWS] = {
      {2597, 53015323u, 87, 2589820601322255465ull, {7}},
      {2598, 601983997u, 65, 49948926615ull, {9, 5, 7, 6, 3}},
      {2, 49635893u, 67, 2822192209735ull, {9, 5, 7, 6, 3}},
      {25, 51375383u, 69, 6940180143997ull, {9, 5, 7, 6, 3}},
      {39, 51406301u, 70, 13876172279503ull, {9, 7, 6, 3}},
      {57, 47644171u, 70, 24735972078953ull, {9, 7, 6, 3}},
      {70, 51038681u, 71, 40470748619263ull, {9, 7, 6, 3}},
      {72, 49717271u, 71, 44611668558205ull, {9, 7, 6, 3}},
      {73, 50752613u, 72, 48930580734708ull, {9, 7, 6}},
      {82, 50908933u, 72, 65755731907307ull, {9, 7, 6}},
      {88, 53076719u, 73, 120985819416700ull, {7, 6}},
      {106, 53123843u, 74, 341136139967028ull, {7, 6}},
      {355, 60009109u, 34, 171, {4}},
      {358, 60002273u, 34, 211, {4}},
      {666, 60004333u, 63, 136606426127ull, {9, 5, 3, 4}},
      {1547, 3321928703u, 90, 216815004777177520ull, {7}},
      {1552, 3321931973u, 92, 1239904465059470560ull, {}},
      {1556, 3321928619u, 94, 5842180456452690237ull, {}},
      {1557, 6599953u, 25, 3, {4}},
  };
  int calls = 0;
  for (int i = 0; i < SELFTEST_SIMPLE_ROWS; i++) {
    const simple_case& c = cases[i];
    SCOPED_TRACE("test case " + std::to_string(i + 1));
    EXPECT_EQ(selftest_rows_simple[i], c.row);
    EXPECT_EQ(selftest_table[c.row].exp, c.p);
    EXPECT_EQ(selftest_table[c.row].bit_level, c.b);
    EXPECT_EQ(k_of(c.row), c.k);
    EXPECT_EQ(kernels_for(selftest_table[c.row].bit_level), c.kernels);
    calls += static_cast<int>(kernels_for(selftest_table[c.row].bit_level).size());
  }
  // Sums the list lengths over the 19 rows. The rows at bit levels 92 and 94 have no kernel and
  // add nothing. The loop tests rely on the same total of 50.
  EXPECT_EQ(calls, 50);
}

TEST(SelftestTable, KernelListAtTheEdgesOfEachRange) {
  using v = std::vector<int32_t>;
  // The levels stand on both sides of every change in the list. Kernel 4 serves up to 63, 9 from
  // 60 to 72, 3 from 61 to 71, 5 from 63 to 69, 6 from 64 to 78 and 7 from 64 to 91. From 92 on
  // the list is empty.
  const std::pair<int32_t, v> cases[] = {
      {0, {4}},
      {59, {4}},
      {60, {9, 4}},
      {61, {9, 3, 4}},
      {62, {9, 3, 4}},
      {63, {9, 5, 3, 4}},
      {64, {9, 5, 7, 6, 3}},
      {69, {9, 5, 7, 6, 3}},
      {70, {9, 7, 6, 3}},
      {71, {9, 7, 6, 3}},
      {72, {9, 7, 6}},
      {73, {7, 6}},
      {78, {7, 6}},
      {79, {7}},
      {91, {7}},
      {92, {}},
      {93, {}},
      {94, {}},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(kernels_for(b), want) << "bit level " << b;
}

}  // namespace
