/*
 * Checks the prime generator, the first-hit arithmetic and the sieve's bit patterns against
 * independent results. GMP supplies the expected primes and solves the same congruence with big
 * integers, while the patterns are compared bit by bit with a plain remainder. primes_from also
 * supplies the moduli of the random first-hit test, so a fault in the generator can show up there
 * as well.
 */
#include "common/primes.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The smallest n >= 0 with q | 2 (k + CLASS_STEP n) p + 1, by GMP.
uint32_t gmp_first_hit(uint32_t q, uint64_t p, uint64_t k) {
  // With f = 2kp + 1 and step = 2 * CLASS_STEP * p the condition reads f + step * n = 0 mod q, so
  // n = -f / step mod q. The inverse exists only when q shares no factor with step, which is why
  // the callers skip exponents divisible by q.
  mpz_t f, step, inv, x, m;
  mpz_inits(f, step, inv, x, m, nullptr);
  mpz_set_ui(m, q);
  mpz_set_ui(f, k);
  mpz_mul_ui(f, f, p);
  mpz_mul_2exp(f, f, 1);
  mpz_add_ui(f, f, 1);
  mpz_set_ui(step, p);
  mpz_mul_ui(step, step, 2 * CLASS_STEP);
  EXPECT_NE(mpz_invert(inv, step, m), 0);
  mpz_neg(x, f);
  mpz_mul(x, x, inv);
  // x is negative here; the floor remainder still lies in 0..q-1, so it is the smallest n and fits
  // 32 bits.
  mpz_fdiv_r(x, x, m);
  const uint32_t n = static_cast<uint32_t>(mpz_get_ui(x));
  mpz_clears(f, step, inv, x, m, nullptr);
  return n;
}

}  // namespace

TEST(Primes, GeneratorGivesConsecutivePrimesFromAnyStart) {
  struct {
    uint32_t from, count, first, last;
  } cases[] = {
      {2, 5, 2, 11},         {3, 1000000, 3, 15485867},  // the host sieve's table
      {13, 8192, 13, 84067},                             // the SieveOnGPU table
      {13, 1, 13, 13},       {14, 3, 17, 23},           {15485860, 3, 15485863, 15485917},
  };
  mpz_t x;
  mpz_init(x);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " count " << c.count);
    const std::vector<uint32_t> got = primes_from(c.from, c.count);
    ASSERT_EQ(got.size(), c.count);
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), c.last);
    // mpz_nextprime returns a prime strictly above its argument, so starting one below lets c.from
    // itself count when it is prime.
    mpz_set_ui(x, c.from - 1);
    for (uint32_t i = 0; i < c.count && i < 20000; i++) {
      mpz_nextprime(x, x);
      ASSERT_EQ(got[i], mpz_get_ui(x)) << "index " << i;
    }
  }
  mpz_clear(x);
  EXPECT_TRUE(primes_from(13, 0).empty());
}

// The first hit against GMP: edges of k and p (0, 1, below and at 2^32, near
// 2^64), primes from 13 to the largest 32-bit one, and random inputs.
TEST(Primes, FirstHitIsTheFirstCandidateThePrimeDivides) {
  const uint32_t qs[] = {13, 17, 23, 29, 1601, 84137, 15485867, 2147483647u, 4294967291u};
  const uint64_t ks[] = {0, 1, 4619, 4620, 0xFFFFFFFFull, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull, ~0ull};
  const uint64_t ps[] = {3, 1000003, 66362159, 4294967291ull, 33219281111ull, 18446744073709551557ull};
  for (uint32_t q : qs)
    for (uint64_t p : ps) {
      if (p % q == 0) continue;
      for (uint64_t k : ks) ASSERT_EQ(first_hit(q, p, k), gmp_first_hit(q, p, k)) << q << " " << p << " " << k;
    }
  std::mt19937_64 rng(21);
  const std::vector<uint32_t> primes = primes_from(13, 100000);
  for (int n = 0; n < 20000; n++) {
    const uint32_t q = primes[rng() % primes.size()];
    const uint64_t p = n % 2 ? rng() : rng() >> 32;
    const uint64_t k = rng();
    if (p % q == 0) continue;
    ASSERT_EQ(first_hit(q, p, k), gmp_first_hit(q, p, k)) << q << " " << p << " " << k;
    // the host sieve's split: a per-exponent term and a per-class shift
    const uint64_t split = (first_hit(q, p, 0) + (k % q) * static_cast<uint64_t>(class_shift(q))) % q;
    // The first hit is linear in k modulo q, so adding k times the shift to the hit for k = 0 must
    // land on the direct result.
    ASSERT_EQ(split, first_hit(q, p, k)) << q << " " << p << " " << k;
  }
}

TEST(Primes, PatternWordsClearExactlyTheMultiples) {
  for (uint32_t q : {13u, 29u, 61u, 127u}) {
    std::vector<uint32_t> w32;
    std::vector<uint64_t> w64;
    append_prime_pattern<uint32_t>(q, q + 16, w32);
    append_prime_pattern<uint64_t>(q, q + 64, w64);
    ASSERT_EQ(w32.size(), q + 16);
    ASSERT_EQ(w64.size(), q + 64);
    // Bit 39 with q = 13, for example, is bit 7 of word 1 and must be clear, as 39 = 3 * 13.
    for (uint64_t bit = 0; bit < 32ull * w32.size(); bit++)
      ASSERT_EQ((w32[bit / 32] >> (bit % 32) & 1) == 0, bit % q == 0) << q << " bit " << bit;
    for (uint64_t bit = 0; bit < 64ull * w64.size(); bit++)
      ASSERT_EQ((w64[bit / 64] >> (bit % 64) & 1) == 0, bit % q == 0) << q << " bit " << bit;
  }
}
