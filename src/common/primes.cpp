// Small-prime arithmetic shared by the sieves.
#include "common/primes.hpp"

#include <cmath>

std::vector<uint32_t> primes_from(uint32_t from, uint32_t count) {
  std::vector<uint32_t> out;
  if (count == 0) return out;
  out.reserve(count);
  // The n-th prime is below n (ln n + ln ln n) for n >= 6; the sieve bound
  // starts there (above from) and doubles in the rare case it falls short.
  // count primes above from take about count ln(from + count) more.
  const double n = static_cast<double>(count) + 6;
  const double span = n * (std::log(n) + std::log(std::log(n)));
  uint64_t limit = static_cast<uint64_t>(from) + static_cast<uint64_t>(span) + 64;
  for (;; limit *= 2) {
    out.clear();
    if (from <= 2) out.push_back(2);
    // Odd numbers only: bit i stands for 2i + 3.
    const uint64_t bits = (limit - 3) / 2 + 1;
    std::vector<uint64_t> composite((bits + 63) / 64, 0);
    for (uint64_t i = 0;; i++) {
      const uint64_t q = 2 * i + 3;
      if (q * q > limit) break;
      if (composite[i >> 6] >> (i & 63) & 1) continue;
      for (uint64_t j = (q * q - 3) / 2; j < bits; j += q) composite[j >> 6] |= 1ull << (j & 63);
    }
    for (uint64_t i = from <= 3 ? 0 : (from - 2) / 2; i < bits && out.size() < count; i++)
      if (!(composite[i >> 6] >> (i & 63) & 1)) out.push_back(static_cast<uint32_t>(2 * i + 3));
    if (out.size() >= count) return out;
  }
}

uint32_t first_hit(uint32_t q, uint64_t p, uint64_t k) {
  // f(n) = 2 k p + 1 + 2 CLASS_STEP p n: n = -(2 k p + 1) / (2 CLASS_STEP p) mod q.
  // 128-bit products: q may be any 32-bit prime.
  using u128 = unsigned __int128;
  const uint64_t pm = p % q;
  const uint64_t step = static_cast<uint64_t>(u128(2 * (CLASS_STEP % q)) * pm % q);
  const uint64_t f0 = static_cast<uint64_t>((u128(2) * (k % q) * pm + 1) % q);
  return mod_solve(static_cast<uint32_t>(step), q, static_cast<uint32_t>((q - f0) % q));
}
