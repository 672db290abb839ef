// Small-prime arithmetic shared by the host sieve, the device sieve and its
// start-up: the prime generator, the modular inverse, a prime's first hit in
// a class and the repeating word patterns of the smallest primes.
//
// The kernels keep one copy of the inverse and of the first hit
// (kernels/05_mod_inverse.cl, kernels/85_device_sieve.cl); a device test
// holds them equal to these.
#pragma once
#include <cstdint>
#include <vector>

#include "common/class_layout.hpp"

// The first count primes at or above from, ascending (a sieve from 3 up to
// the last of them: meant for the sieves' tables, not for large from).
std::vector<uint32_t> primes_from(uint32_t from, uint32_t count);

// The x in [0, m) with a x = t (mod m), for a prime m, 0 < a < m and t < m.
// Inline: the sieves' set-up calls it once per prime.
inline uint32_t mod_solve(uint32_t a, uint32_t m, uint32_t t) {
  if (t == 0) return 0;
  if (a == 1) return t;
  // Extended Euclid on (m, a): track x with x * a = r (mod m) for the
  // remainders; m < 2^32, so the coefficients stay in signed 64 bits.
  uint32_t r0 = m, r1 = a;
  int64_t x0 = 0, x1 = 1;
  while (r1 != 0) {
    const uint32_t qt = r0 / r1;
    const uint32_t r2 = r0 - qt * r1;
    const int64_t x2 = x0 - static_cast<int64_t>(qt) * x1;
    r0 = r1;
    r1 = r2;
    x0 = x1;
    x1 = x2;
  }
  // r0 = 1 and x0 * a = 1 (mod m), |x0| < m.
  const int64_t inv = x0 < 0 ? x0 + m : x0;
  return static_cast<uint32_t>(static_cast<uint64_t>(inv) * t % m);
}
// a^-1 mod m for a prime m and 0 < a < m.
inline uint32_t mod_inverse(uint32_t a, uint32_t m) {
  return mod_solve(a, m, 1);
}

// The first hit of an odd prime q in the class k + CLASS_STEP n of exponent
// p: the smallest n >= 0 with q | 2 (k + CLASS_STEP n) p + 1. q must not
// divide 2 CLASS_STEP p. Any 64-bit p and k.
uint32_t first_hit(uint32_t q, uint64_t p, uint64_t k);
// What a unit of k moves the first hit by: -(CLASS_STEP)^-1 mod q, so that
// first_hit(q, p, k) = (first_hit(q, p, 0) + (k mod q) * class_shift(q)) mod q,
// where first_hit(q, p, 0) = -(2 CLASS_STEP p)^-1 mod q (the host sieve keeps
// both terms per prime and forms the sum per class).
inline uint32_t class_shift(uint32_t q) {
  return mod_solve(static_cast<uint32_t>(CLASS_STEP % q), q, q - 1);
}

// Appends the pattern of q in words of Word: word x clears the bits j with
// (bits(Word) x + j) mod q = 0, for x from 0 to words - 1 (it repeats every q
// words). Every other bit is set.
template <class Word>
void append_prime_pattern(uint32_t q, uint32_t words, std::vector<Word>& out) {
  constexpr uint32_t W = sizeof(Word) * 8;
  for (uint32_t x = 0; x < words; x++) {
    Word w = static_cast<Word>(~Word(0));
    const uint32_t r = static_cast<uint32_t>(static_cast<uint64_t>(W) * x % q);
    for (uint32_t j = r == 0 ? 0 : q - r; j < W; j += q) w = static_cast<Word>(w & ~(Word(1) << j));
    out.push_back(w);
  }
}
