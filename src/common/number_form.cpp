// The number forms' functions.
#include "common/number_form.hpp"

#include <cstdio>

namespace {

// Non-zero unless every f = 2kp + 1 of the class is divisible by 3, 5, 7 or 11,
// or f mod 8 is one of the two values the form excludes (2kp mod 8 = bad_a or
// bad_b). The residues keep every product small; the one with k itself wraps
// modulo 2^64, which 8 divides.
int class_is_live(uint64_t p, uint64_t k, uint64_t bad_a, uint64_t bad_b) {
  if ((2 * (p % 3) * (k % 3)) % 3 == 2) return 0;
  if ((2 * (p % 5) * (k % 5)) % 5 == 4) return 0;
  const uint64_t m8 = (2 * (p % 8) * k) % 8;
  if (m8 == bad_a || m8 == bad_b) return 0;
  if ((2 * (p % 11) * (k % 11)) % 11 == 10) return 0;
  if ((2 * (p % 7) * (k % 7)) % 7 == 6) return 0;
  return 1;
}

}  // namespace

// f = 2kp + 1 must be 1 or 7 mod 8: f mod 8 of 3 or 5 is out.
int mersenne_class_is_live(uint64_t p, uint64_t k) {
  return class_is_live(p, k, 2, 4);
}

// f must be 1 or 3 mod 8: f mod 8 of 5 or 7 is out.
int wagstaff_class_is_live(uint64_t p, uint64_t k) {
  return class_is_live(p, k, 4, 6);
}

std::string number_name(const number_form& form, uint64_t p) {
  char text[48];
  std::snprintf(text, sizeof text, "%s%llu", form.name_prefix, static_cast<unsigned long long>(p));
  return text;
}

std::string record_number(const number_form& form, uint64_t p) {
  char text[48];
  std::snprintf(text, sizeof text, form.record_name, p);
  return text;
}
