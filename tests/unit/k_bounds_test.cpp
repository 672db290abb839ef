#include "engine/k_bounds.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <random>

namespace {

// floor((2^(b-1) - 1) / p) by GMP, or 0 when it does not fit in 64 bits.
uint64_t gmp_k(int b, uint64_t p, bool* fits) {
  mpz_t n, d;
  mpz_init(n);
  mpz_init(d);
  mpz_import(d, 1, -1, sizeof p, 0, 0, &p);
  mpz_ui_pow_ui(n, 2, static_cast<unsigned long>(b - 1));
  mpz_sub_ui(n, n, 1);
  mpz_fdiv_q(n, n, d);
  *fits = mpz_sizeinbase(n, 2) <= 64;
  uint64_t r = 0;
  if (*fits) {
    size_t count = 0;
    mpz_export(&r, &count, -1, sizeof r, 0, 0, n);
  }
  mpz_clear(d);
  mpz_clear(n);
  return r;
}

}  // namespace

TEST(CalculateK, DocumentedCases) {
  struct row {
    int32_t b;
    uint32_t p;
    uint64_t k;
  } rows[] = {
      {1, 1, 1},
      {1, 4294967295u, 1},
      {65, 3, 6148914691236517205ULL},  // two-step division
      {70, 31, 1},                      // quotient beyond 64 bits
      {97, 4294967291u, 1},
      {2, 1, 1},
      {3, 2, 1},
      {64, 1, 9223372036854775807ULL},
      {96, 2147483648u, 18446744073709551615ULL},  // 2^95-1 over 2^31: biggest that fits
      {96, 2147483647u, 1},                        // p just below 2^(b-65)
  };
  for (const row& r : rows) EXPECT_EQ(calculate_k(r.b, r.p), r.k) << "b=" << r.b << " p=" << r.p;
}

TEST(CalculateK, StageSizesOfTenMillionNineteen) {
  const uint32_t p = 10000019;
  EXPECT_EQ(calculate_k(70, p) - calculate_k(60, p), 58971822914176ULL);
  EXPECT_EQ(calculate_k(64, p) - calculate_k(60, p), 864689485545ULL);
}

TEST(CalculateK, MatchesGmpOverRandomInputs) {
  std::mt19937_64 rng(12345);
  int checked = 0;
  for (int i = 0; i < 200000; i++) {
    int b = 1 + static_cast<int>(rng() % 96);
    uint32_t p = static_cast<uint32_t>(rng());
    if (i % 3 == 0) p >>= (rng() % 32);  // small exponents too
    if (p == 0) p = 1;
    bool fits = false;
    uint64_t want = gmp_k(b, p, &fits);
    uint64_t got = calculate_k(b, p);
    if (!fits) {
      ASSERT_EQ(got, 1u) << "b=" << b << " p=" << p;
      continue;
    }
    ASSERT_EQ(got, want == 0 ? 1 : want) << "b=" << b << " p=" << p;
    checked++;
  }
  EXPECT_GT(checked, 100000);
}

// Exponents of up to 64 bits: the dividend's product with the quotient
// overflows 64 bits there, so any shortcut in 64-bit words shows.
TEST(CalculateK, MatchesGmpForExponentsAcrossTwoToThe32AndNearTwoToThe64) {
  std::mt19937_64 rng(4242);
  struct region {
    uint64_t from, span;
  } regions[] = {
      {(1ULL << 32) - (1ULL << 20), 1ULL << 21},  // both sides of 2^32
      {1ULL << 33, 1ULL << 40},
      {1ULL << 63, 1ULL << 20},
      {~0ULL - (1ULL << 20), 1ULL << 20},  // up to 2^64 - 1
      {1, ~0ULL},                          // anywhere
  };
  int fitting = 0;
  for (const region& r : regions)
    for (int i = 0; i < 20000; i++) {
      const int b = 1 + static_cast<int>(rng() % 96);
      uint64_t p = r.from + rng() % r.span;
      if (p == 0) p = 1;
      bool fits = false;
      const uint64_t want = gmp_k(b, p, &fits);
      const uint64_t got = calculate_k(b, p);
      if (!fits) {
        ASSERT_EQ(got, 1u) << "b=" << b << " p=" << p;
        continue;
      }
      ASSERT_EQ(got, want == 0 ? 1 : want) << "b=" << b << " p=" << p;
      fitting += want > 1;
    }
  EXPECT_GT(fitting, 30000);
  // The edges: the biggest k of the widest bit level, and 2^64 - 1 itself.
  EXPECT_EQ(calculate_k(96, 2147483648u), 18446744073709551615ULL);
  EXPECT_EQ(calculate_k(96, 18446744073709551557ULL), 2147483648ULL);  // (2^95 - 1) / (2^64 - 59)
  EXPECT_EQ(calculate_k(96, ~0ULL), 2147483648ULL);
  EXPECT_EQ(calculate_k(65, ~0ULL), 1u);
  EXPECT_EQ(calculate_k(97, 4294967311ULL), 1u);
}
