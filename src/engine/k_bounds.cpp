// k bound of a bit level, and the work estimate of a bit range.
#include "engine/k_bounds.hpp"

#include <cmath>

uint64_t calculate_k(int32_t bit_level, uint32_t exp) {
  // Outside the documented domain there is no quotient to take; 1 is the
  // bound every caller already copes with.
  if (bit_level < 1 || exp == 0) return 1;
  if (bit_level > 96) return 1;
  if (bit_level > 65 && exp < (1ULL << (bit_level - 65))) return 1;

  uint64_t q;
  if (bit_level <= 64) {
    q = ((1ULL << (bit_level - 1)) - 1) / exp;
  } else {
    // 96-bit dividend 2^(b-1) - 1 over a 32-bit divisor, in two steps.
    uint64_t upper = (1ULL << (bit_level - 33)) - 1;
    uint64_t q_hi = upper / exp;
    uint64_t r = upper % exp;
    uint64_t q_lo = ((r << 32) + 0xFFFFFFFFULL) / exp;
    q = (q_hi << 32) + q_lo;
  }
  return q == 0 ? 1 : q;
}

double tf_ghz_days(uint32_t exp, int32_t bit_min, int32_t bit_max) {
  // The power of two is an integer, so ranges below 2^47 count as no work.
  const uint64_t p47 = bit_min >= 47 && bit_min - 47 < 64 ? uint64_t{1} << (bit_min - 47) : 0;
  return 0.016968 * 1680 * static_cast<double>(p47) * (std::ldexp(1.0, bit_max - bit_min) - 1) / exp;
}
