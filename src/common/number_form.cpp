// The number forms' functions.
#include "common/number_form.hpp"

#include <cstdio>

int mersenne_class_is_live(uint64_t p, uint64_t k) {
  // Each test: the whole class would be divisible by 3, 5, 11 or 7, or be 3 or
  // 5 mod 8. The residues keep every product small; the one with k itself
  // wraps modulo 2^64, which 8 divides.
  if ((2 * (p % 3) * (k % 3)) % 3 == 2) return 0;
  if ((2 * (p % 5) * (k % 5)) % 5 == 4) return 0;
  const uint64_t m8 = (2 * (p % 8) * k) % 8;
  if (m8 == 2 || m8 == 4) return 0;
  if ((2 * (p % 11) * (k % 11)) % 11 == 10) return 0;
  if ((2 * (p % 7) * (k % 7)) % 7 == 6) return 0;
  return 1;
}

std::string number_name(const number_form& form, uint64_t p) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu", form.name_prefix, static_cast<unsigned long long>(p));
  return text;
}
