// Deterministic primality of 64-bit integers: division by the first twelve
// primes, then strong probable-prime tests to those twelve bases (Montgomery
// arithmetic modulo n), which no composite below 2^64 passes.
#include "common/prime64.hpp"

namespace {

using u128 = unsigned __int128;

// Arithmetic modulo an odd n in Montgomery form with R = 2^64.
struct montgomery64 {
  uint64_t n;
  uint64_t n_neg_inv;  // -n^-1 mod 2^64
  uint64_t one;        // R mod n

  explicit montgomery64(uint64_t modulus) : n(modulus) {
    uint64_t inv = modulus;  // right to 3 bits for odd n; each step doubles that
    for (int i = 0; i < 5; ++i) inv *= 2 - modulus * inv;
    n_neg_inv = 0 - inv;
    one = static_cast<uint64_t>((u128(1) << 64) % modulus);
  }

  // a * b / R mod n for a, b < n.
  uint64_t mul(uint64_t a, uint64_t b) const {
    const u128 t = u128(a) * b;
    const uint64_t m = static_cast<uint64_t>(t) * n_neg_inv;
    const u128 mn = u128(m) * n;
    // t + mn is a multiple of R and below 2nR; its high half can exceed
    // 2^64 only through the carry, which is added back separately.
    const uint64_t t_hi = static_cast<uint64_t>(t >> 64);
    const uint64_t mn_hi = static_cast<uint64_t>(mn >> 64);
    const uint64_t carry = (static_cast<uint64_t>(t) != 0) ? 1 : 0;
    uint64_t r = t_hi + mn_hi;
    const bool wrapped = r < t_hi;
    uint64_t sum = r + carry;
    const bool wrapped2 = sum < r;
    if (wrapped || wrapped2 || sum >= n) sum -= n;
    return sum;
  }

  uint64_t to_form(uint64_t a) const { return static_cast<uint64_t>((u128(a) << 64) % n); }
};

// Strong probable-prime test to base a (0 < a < n) for odd n
// with n - 1 = d * 2^s, d odd.
bool strong_probable_prime(const montgomery64& m, uint64_t a, uint64_t d, int s) {
  const uint64_t minus_one = m.n - m.one;
  uint64_t base = m.to_form(a);
  uint64_t x = m.one;
  for (uint64_t e = d; e != 0; e >>= 1) {
    if (e & 1) x = m.mul(x, base);
    base = m.mul(base, base);
  }
  if (x == m.one || x == minus_one) return true;
  for (int i = 1; i < s; ++i) {
    x = m.mul(x, x);
    if (x == minus_one) return true;
    if (x == m.one) return false;
  }
  return false;
}

}  // namespace

bool is_prime_u64(uint64_t n) {
  static const uint64_t small_primes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  for (uint64_t q : small_primes) {
    if (n == q) return true;
    if (n % q == 0) return false;
  }
  if (n < 41 * 41) return true;

  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  const montgomery64 m(n);
  // The first twelve primes as bases admit no strong pseudoprime below
  // 3.3 * 10^24; n has no factor among them, so every base is a unit mod n.
  for (uint64_t a : small_primes)
    if (!strong_probable_prime(m, a, d, s)) return false;
  return true;
}
