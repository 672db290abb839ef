#include "engine/sieve.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/primes.hpp"

namespace {

// One sieve for the suite: building the prime table is the slow part.
class SieveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sieve_ = new host_sieve(); }
  static void TearDownTestSuite() {
    delete sieve_;
    sieve_ = nullptr;
  }
  static host_sieve* sieve_;
};
host_sieve* SieveTest::sieve_ = nullptr;

// f of candidate i of the class as a GMP number: 2 (k + 4620 i) p + 1.
void candidate_f(mpz_t f, uint64_t p, uint64_t k, uint64_t i) {
  mpz_set_ui(f, static_cast<unsigned long>(k));
  mpz_t t;
  mpz_init_set_ui(t, static_cast<unsigned long>(i));
  mpz_mul_ui(t, t, 4620);
  mpz_add(f, f, t);
  mpz_mul_ui(f, f, p);
  mpz_mul_2exp(f, f, 1);
  mpz_add_ui(f, f, 1);
  mpz_clear(t);
}

// The candidates 0 .. span-1 of the class that no table prime of index 4 to
// u-1 divides, found per prime with GMP: f_i = f_0 + i * 9240 p, so q divides
// f_i exactly for i = -f_0 / (9240 p) mod q and every q-th after it.
std::vector<uint32_t> oracle_survivors(const uint32_t* primes, uint64_t p, uint64_t k, uint32_t u, uint32_t span) {
  std::vector<char> dead(span, 0);
  mpz_t f0, step, q, inv, x;
  mpz_inits(f0, step, q, inv, x, nullptr);
  candidate_f(f0, p, k, 0);
  mpz_set_ui(step, p);
  mpz_mul_ui(step, step, 9240);
  for (uint32_t j = 4; j < u; j++) {
    mpz_set_ui(q, primes[j]);
    EXPECT_NE(mpz_invert(inv, step, q), 0);
    mpz_neg(x, f0);
    mpz_mul(x, x, inv);
    mpz_fdiv_r(x, x, q);
    for (uint64_t i = mpz_get_ui(x); i < span; i += primes[j]) dead[i] = 1;
  }
  // The marks must be real divisors: check the first one of a few primes.
  for (uint32_t j : {4u, 100u, u - 1}) {
    mpz_set_ui(q, primes[j]);
    mpz_neg(x, f0);
    mpz_invert(inv, step, q);
    mpz_mul(x, x, inv);
    mpz_fdiv_r(x, x, q);
    candidate_f(f0, p, k, mpz_get_ui(x));
    EXPECT_TRUE(mpz_divisible_ui_p(f0, primes[j]));
    candidate_f(f0, p, k, 0);
  }
  mpz_clears(f0, step, q, inv, x, nullptr);
  std::vector<uint32_t> alive;
  for (uint32_t i = 0; i < span; i++)
    if (!dead[i]) alive.push_back(i);
  return alive;
}

// Concatenates tables of the given sizes into absolute candidate numbers.
std::vector<uint32_t> sieve_run(host_sieve& sieve, uint32_t u, const std::vector<uint32_t>& sizes) {
  std::vector<uint32_t> all;
  uint64_t pos = 0;
  for (uint32_t n : sizes) {
    std::vector<uint32_t> tab(n + 1, 0xdeadbeefu);
    sieve.candidates(tab.data(), n, u);
    EXPECT_EQ(tab[n], 0xdeadbeefu) << "wrote past the table";
    for (uint32_t j = 0; j < n; j++) all.push_back(static_cast<uint32_t>(pos + tab[j]));
    pos += static_cast<uint64_t>(tab[n - 1]) + 1;
  }
  return all;
}

uint32_t random_exponent(std::mt19937_64& rng) {
  // Above every table prime, so any count may be prepared.
  mpz_t x;
  mpz_init_set_ui(x, 16000000 + rng() % 4000000000u);
  mpz_nextprime(x, x);
  const uint32_t p = static_cast<uint32_t>(mpz_get_ui(x));
  mpz_clear(x);
  return p;
}

}  // namespace

TEST_F(SieveTest, PrimeTableIsTheOddPrimes) {
  const uint32_t* t = sieve_->prime_table();
  const uint32_t first[] = {3, 5, 7, 11, 13, 17, 19, 23, 29};
  for (int i = 0; i < 9; i++) EXPECT_EQ(t[i], first[i]);
  EXPECT_EQ(t[4], 13u);
  EXPECT_EQ(t[249], 1597u);
  EXPECT_EQ(t[250], 1601u);
  EXPECT_EQ(t[999999], 15485867u);
  // Consecutive primes by GMP over the head, a middle stretch and the tail.
  mpz_t x;
  mpz_init(x);
  for (uint32_t start : {0u, 500000u, 990000u}) {
    mpz_set_ui(x, t[start]);
    ASSERT_TRUE(mpz_probab_prime_p(x, 25));
    for (uint32_t i = start + 1; i < start + 10000; i++) {
      mpz_nextprime(x, x);
      ASSERT_EQ(mpz_get_ui(x), t[i]) << "index " << i;
    }
  }
  mpz_clear(x);
}

TEST_F(SieveTest, PrimesBelowExponent) {
  struct {
    uint32_t count, exp, want;
  } cases[] = {
      {1000000, 1000003, 78497},    // every odd prime below 10^6
      {1000000, 15485867, 999999},  // the last entry equals the exponent
      {1000000, 15485868, 1000000},
      {1000000, 4000000000u, 1000000},
      {25000, 66362159, 25000},
      {25000, 3, 0},
      {25000, 4, 1},
      {250, 1601, 250},  // entry 249 is 1597
      {251, 1601, 250},
  };
  for (const auto& c : cases) EXPECT_EQ(sieve_->primes_below(c.count, c.exp), c.want) << c.count << " " << c.exp;
}

TEST_F(SieveTest, ModSolveMatchesGmpInverse) {
  const uint32_t* t = sieve_->prime_table();
  std::mt19937_64 rng(7);
  mpz_t a, m, inv;
  mpz_inits(a, m, inv, nullptr);
  for (int n = 0; n < 200000; n++) {
    const uint32_t q = n < 100 ? t[4 + n % 3] : n < 200 ? t[999999] : t[4 + rng() % (SIEVE_PRIMES_TABLE - 4)];
    uint32_t av = 1 + static_cast<uint32_t>(rng() % (q - 1));
    uint32_t tv = static_cast<uint32_t>(rng() % q);
    if (n % 10 == 1) av = q - 1;
    if (n % 10 == 2) av = 1;
    if (n % 10 == 3) tv = 0;
    if (n % 10 == 4) tv = q - 1;
    mpz_set_ui(a, av);
    mpz_set_ui(m, q);
    ASSERT_NE(mpz_invert(inv, a, m), 0);
    const uint64_t want = static_cast<uint64_t>(mpz_get_ui(inv)) * tv % q;
    ASSERT_EQ(mod_solve(av, q, tv), want) << "a=" << av << " m=" << q << " t=" << tv;
  }
  mpz_clears(a, m, inv, nullptr);
}

// Every table names exactly the candidates without a divisor among the sieve
// primes, for random classes, prime counts and prepared counts; the span
// covers two block boundaries.
TEST_F(SieveTest, SurvivorsMatchGmpOracle) {
  std::mt19937_64 rng(12345);
  struct run {
    uint64_t p;
    uint64_t k;
    uint32_t count, u;
  };
  std::vector<run> runs;
  const uint32_t p1 = random_exponent(rng), p2 = random_exponent(rng);
  // The same exponent again with a larger and then a smaller prepared count,
  // and exponents changing between classes.
  runs.push_back({p1, 0, 1000, 250});
  runs.push_back({p1, rng() >> 2, 1000000, 1000000});
  runs.push_back({p1, rng() >> 2, 25000, 25000});
  runs.push_back({p2, rng() >> 2, 1000000, 1000});
  runs.push_back({p1, rng() >> 2, 1000000, 25000});
  runs.push_back({66362159, 4620ull * 1000000 + 17, 30000, 25000});
  runs.push_back({66362159, rng() >> 1, 100000, 100000});
  // The largest count below an exponent inside the table's range.
  runs.push_back({1000003, rng() >> 3, sieve_->primes_below(1000000, 1000003), sieve_->primes_below(1000000, 1000003)});
  for (int r = 0; r < 4; r++)
    runs.push_back({random_exponent(rng), rng() >> 2, 2000, static_cast<uint32_t>(250 + rng() % 1750)});
  // Exponents of 33, 40 and 63 bits: 2 * 4620 * p no longer fits 64 bits.
  runs.push_back({4304388637ull, rng() >> 8, 1000000, 1000000});
  runs.push_back({824633720837ull, rng() >> 20, 25000, 25000});
  runs.push_back({6917529027641081903ull, 4620ull * 3 + 11, 1000000, 30000});

  const uint32_t span = 2 * SIEVE_SIZE + 40000;
  for (const run& c : runs) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " k=" << c.k << " count=" << c.count << " u=" << c.u);
    const std::vector<uint32_t> want = oracle_survivors(sieve_->prime_table(), c.p, c.k, c.u, span);
    sieve_->init_class(c.count, c.p, c.k);
    // Odd table sizes exercise the ends of tables inside words and blocks.
    std::vector<uint32_t> sizes;
    size_t total = 0;
    for (uint32_t n : {1u, 33u, 34u, 5000u, 2u, 70001u, 31u}) sizes.push_back(n), total += n;
    sizes.push_back(static_cast<uint32_t>(want.size() - total - 5));
    const std::vector<uint32_t> got = sieve_run(*sieve_, c.u, sizes);
    ASSERT_EQ(got.size(), want.size() - 5);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "survivor " << i;
    EXPECT_GT(got.back(), 2u * SIEVE_SIZE);
  }
}

TEST_F(SieveTest, SplitCallsEqualOneCall) {
  const uint32_t p = 66362159, u = 25000;
  const uint64_t k = 123456789ull * 4620 + 3;
  sieve_->init_class(u, p, k);
  std::vector<uint32_t> one(2000);
  sieve_->candidates(one.data(), 2000, u);
  sieve_->init_class(u, p, k);
  std::vector<uint32_t> a(1000), b(1000);
  sieve_->candidates(a.data(), 1000, u);
  sieve_->candidates(b.data(), 1000, u);
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(a[i], one[i]);
    EXPECT_EQ(b[i] + a[999] + 1, one[1000 + i]);
  }
  EXPECT_TRUE(std::is_sorted(one.begin(), one.end()));
  EXPECT_TRUE(std::adjacent_find(one.begin(), one.end()) == one.end());
}

// One table reaching through several blocks, whole-block tables, and the
// first entry 0 exactly when the candidate at the start position survives.
TEST_F(SieveTest, TablesCrossBlocksAndStartAtTheirPosition) {
  const uint32_t p = 66362159, u = 5000;
  const uint64_t k = 4620ull * 77 + 1;
  const std::vector<uint32_t> want = oracle_survivors(sieve_->prime_table(), p, k, u, 4 * SIEVE_SIZE);
  const std::vector<char> alive = [&] {
    std::vector<char> v(4 * SIEVE_SIZE, 0);
    for (uint32_t i : want) v[i] = 1;
    return v;
  }();

  sieve_->init_class(u, p, k);
  const uint32_t big = static_cast<uint32_t>(want.size() - 10);
  std::vector<uint32_t> tab(big);
  sieve_->candidates(tab.data(), big, u);
  for (uint32_t i = 0; i < big; i++) ASSERT_EQ(tab[i], want[i]);
  EXPECT_GT(tab[big - 1], 3u * SIEVE_SIZE);

  // Tables ending exactly at the last survivor of a block, then the next
  // starting at the first position of the following block.
  const size_t in_first = std::lower_bound(want.begin(), want.end(), SIEVE_SIZE) - want.begin();
  sieve_->init_class(u, p, k);
  std::vector<uint32_t> t1(in_first), t2(3);
  sieve_->candidates(t1.data(), static_cast<uint32_t>(in_first), u);
  EXPECT_EQ(t1.back(), want[in_first - 1]);
  sieve_->candidates(t2.data(), 3, u);
  const uint64_t start = static_cast<uint64_t>(t1.back()) + 1;
  for (int i = 0; i < 3; i++) EXPECT_EQ(start + t2[i], want[in_first + i]);
  EXPECT_EQ(t2[0] == 0, alive[start] == 1);

  // A start position on a dead candidate gives a first entry above 0, one on
  // a live candidate gives 0.
  bool seen_zero = false, seen_gap = false;
  sieve_->init_class(u, p, k);
  uint64_t pos = 0;
  for (int call = 0; call < 2000; call++) {
    uint32_t e[2];
    sieve_->candidates(e, 2, u);
    EXPECT_EQ(e[0] == 0, alive[pos] == 1) << "call " << call;
    (e[0] == 0 ? seen_zero : seen_gap) = true;
    pos += e[1] + 1;
  }
  EXPECT_TRUE(seen_zero && seen_gap);
}

// Changing the prime count between calls of a class: each block is sieved
// with the count of the call that starts it, and primes that join later are
// placed correctly for that block.
TEST_F(SieveTest, PrimeCountMayChangeWithinAClass) {
  const uint32_t p = 66362159;
  const uint64_t k = 4620ull * 987654321 + 11;
  const uint32_t span = 8 * SIEVE_SIZE;
  const uint32_t counts[] = {250, 25000, 1000000};
  std::vector<std::vector<char>> alive;
  for (uint32_t u : counts) {
    alive.emplace_back(span, 0);
    for (uint32_t i : oracle_survivors(sieve_->prime_table(), p, k, u, span)) alive.back()[i] = 1;
  }
  sieve_->init_class(1000000, p, k);
  uint64_t pos = 0;
  int64_t sieved_block = -1;
  std::vector<int> block_count_index(span / SIEVE_SIZE + 1, -1);
  const int order[] = {0, 1, 2, 0, 2, 1, 0, 2};
  for (int step = 0; step < 8; step++) {
    const int c = order[step];
    const uint32_t n = 50000;
    std::vector<uint32_t> tab(n);
    sieve_->candidates(tab.data(), n, counts[c]);
    uint64_t x = pos;
    for (uint32_t j = 0; j < n; j++, x++) {
      for (;; x++) {
        ASSERT_LT(x, span);
        const int64_t b = static_cast<int64_t>(x / SIEVE_SIZE);
        if (b > sieved_block) block_count_index[b] = c, sieved_block = b;
        if (alive[block_count_index[b]][x]) break;
      }
      ASSERT_EQ(pos + tab[j], x) << "step " << step << " entry " << j;
    }
    pos += static_cast<uint64_t>(tab[n - 1]) + 1;
  }
  EXPECT_GE(sieved_block, 4);
}

// Before any class is prepared no prime applies: every candidate is named
// (and the call returns instead of searching forever).
TEST_F(SieveTest, UnpreparedSieveNamesEveryCandidate) {
  host_sieve fresh;
  std::vector<uint32_t> tab(SIEVE_SIZE + 10);
  fresh.candidates(tab.data(), static_cast<uint32_t>(tab.size()), 25000);
  for (uint32_t i = 0; i < tab.size(); i++) ASSERT_EQ(tab[i], i);
}

// The vector paths chosen for this processor and the portable ones must hand
// out the same tables, across blocks and with partial calls.
TEST_F(SieveTest, PortableCodeGivesTheSameTables) {
  const uint32_t p = 66362159;
  const uint64_t k = 4620ull * 123456789 + 5;
  const std::vector<uint32_t> sizes = {1, 63, 64, 65, 100000, 7, 200001, 3};
  for (uint32_t u : {250u, 25000u, 1000000u}) {
    SCOPED_TRACE(testing::Message() << "u=" << u);
    std::vector<uint32_t> got[2];
    for (int portable = 0; portable < 2; portable++) {
      sieve_->use_portable_code(portable == 1);
      sieve_->init_class(u, p, k);
      got[portable] = sieve_run(*sieve_, u, sizes);
    }
    sieve_->use_portable_code(false);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_GT(got[0].back(), 2u * SIEVE_SIZE);
  }
}
