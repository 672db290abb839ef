// k bound of a bit level, and the work estimate of a bit range.
#include "engine/k_bounds.hpp"

#include <cmath>

#include "common/number_form.hpp"

uint64_t calculate_k(int32_t bit_level, uint64_t exp) {
  // Outside the documented domain there is no quotient to take; 1 is the
  // bound every caller already copes with.
  if (bit_level < 1 || exp == 0) return 1;
  if (bit_level > assignment_bounds.arithmetic_bits) return 1;
  // 2^(b-1) - 1 fits 128 bits for every bit level the arithmetic takes, and
  // the 64-bit exponent divides it exactly.
  const unsigned __int128 dividend = (static_cast<unsigned __int128>(1) << (bit_level - 1)) - 1;
  const unsigned __int128 q = dividend / exp;
  if (q == 0 || q > ~0ULL) return 1;
  return static_cast<uint64_t>(q);
}

double tf_ghz_days(const assignment& a) {
  const uint64_t exp = a.exponent;
  const int32_t bit_min = a.bit_min, bit_max = a.bit_max;
  // The power of two is an integer, so ranges below 2^47 count as no work.
  const uint64_t p47 = bit_min >= 47 && bit_min - 47 < 64 ? uint64_t{1} << (bit_min - 47) : 0;
  return 0.016968 * 1680 * static_cast<double>(p47) * (std::ldexp(1.0, bit_max - bit_min) - 1) /
         static_cast<double>(exp);
}
