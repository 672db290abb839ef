#include "common/prime64.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

bool gmp_is_prime(uint64_t n) {
  mpz_t z;
  mpz_init_set_ui(z, n);  // unsigned long holds 64 bits here
  // GMP's test begins with Baillie-PSW, which is exact below 2^64.
  const bool prime = mpz_probab_prime_p(z, 25) != 0;
  mpz_clear(z);
  return prime;
}

constexpr uint64_t TOP = UINT64_MAX;

}  // namespace

TEST(IsPrimeU64, EdgeCasesAgreeWithGmp) {
  struct row {
    uint64_t n;
    bool prime;
  } rows[] = {
      {0, false},
      {1, false},
      {2, true},
      {3, true},
      {4, false},
      {37, true},
      {41, true},
      {1681, false},  // 41^2, the first square past the trial divisors
      {1679, false},  // 23 * 73
      {1693, true},
      // Squares of primes.
      {49, false},
      {1369, false},
      {4294967291ULL * 4294967291ULL, false},  // (2^32 - 5)^2
      {3037000493ULL * 3037000493ULL, false},  // largest prime below sqrt(2^64), squared
      // Carmichael numbers.
      {561, false},
      {1105, false},
      {1729, false},
      {62745, false},
      {41041, false},
      {825265, false},
      {321197185, false},
      {5394826801ULL, false},
      {232250619601ULL, false},
      {9746347772161ULL, false},
      {1436697831295441ULL, false},
      {60977817398996785ULL, false},
      {7156857700403137441ULL, false},
      // Strong pseudoprimes to the first bases 2; 2, 3; ...; 2 to 23 and 2 to 37.
      {2047, false},
      {1373653, false},
      {25326001, false},
      {3215031751ULL, false},
      {2152302898747ULL, false},
      {3474749660383ULL, false},
      {341550071728321ULL, false},
      {3825123056546413051ULL, false},
      {4759123141ULL, false},     // strong pseudoprime to 2, 7 and 61
      {1122004669633ULL, false},  // strong pseudoprime to 2, 13, 23 and 1662803
      // Near 2^32.
      {4294967291ULL, true},  // 2^32 - 5
      {4294967293ULL, false},
      {4294967295ULL, false},
      {4294967296ULL, false},
      {4294967297ULL, false},  // 641 * 6700417
      {4294967311ULL, true},   // 2^32 + 15
      {4294967279ULL * 4294967291ULL, false},
      // Near 2^64.
      {TOP, false},
      {TOP - 1, false},
      {TOP - 58, true},  // 2^64 - 59, the largest 64-bit prime
      {TOP - 82, true},  // 2^64 - 83
      {TOP - 94, true},  // 2^64 - 95
      {TOP - 60, false},
      {4294967291ULL * 4294967279ULL, false},
      {(1ULL << 63) + 29, true},
      {(1ULL << 63) - 25, true},
      {(1ULL << 63) + 1, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(is_prime_u64(r.n), r.prime) << r.n;
    EXPECT_EQ(gmp_is_prime(r.n), r.prime) << r.n << " (the oracle)";
  }
}

TEST(IsPrimeU64, EveryNumberBelowTwoHundredThousand) {
  std::vector<bool> composite(200000, false);
  for (uint64_t i = 2; i * i < composite.size(); ++i)
    if (!composite[i])
      for (uint64_t j = i * i; j < composite.size(); j += i) composite[j] = true;
  for (uint64_t n = 0; n < composite.size(); ++n) ASSERT_EQ(is_prime_u64(n), n >= 2 && !composite[n]) << n;
}

TEST(IsPrimeU64, RandomInputsOfEveryLengthAgreeWithGmp) {
  std::mt19937_64 rng(20240601);
  int primes = 0;
  for (int bits = 2; bits <= 64; ++bits) {
    for (int i = 0; i < 3000; ++i) {
      uint64_t n = rng();
      if (bits < 64) n &= (1ULL << bits) - 1;
      n |= 1ULL << (bits - 1);
      n |= 1;  // odd numbers, where the test does its work
      const bool want = gmp_is_prime(n);
      primes += want;
      ASSERT_EQ(is_prime_u64(n), want) << n;
    }
  }
  EXPECT_GT(primes, 1000);  // the draw reached primes too, not only composites
}

TEST(IsPrimeU64, SemiprimesOfPrimesNear32BitsAndNeighboursOfPrimes) {
  // Products of two primes close to 2^32 have no small factor and fill the
  // top of the range; the neighbours of a prime p are the odd p +- 2.
  std::vector<uint64_t> near;
  for (uint64_t n = 4294967295ULL; near.size() < 40; n -= 2)
    if (gmp_is_prime(n)) near.push_back(n);
  for (size_t i = 0; i < near.size(); ++i)
    for (size_t j = i; j < near.size(); ++j) {
      const uint64_t n = near[i] * near[j];
      ASSERT_FALSE(is_prime_u64(n)) << near[i] << " * " << near[j];
    }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    uint64_t p = rng() | 1 | (1ULL << 63);
    while (!gmp_is_prime(p)) p += 2;
    ASSERT_TRUE(is_prime_u64(p)) << p;
    ASSERT_EQ(is_prime_u64(p - 2), gmp_is_prime(p - 2)) << p - 2;
    if (p < TOP - 1) {
      ASSERT_EQ(is_prime_u64(p + 2), gmp_is_prime(p + 2)) << p + 2;
    }
  }
}
