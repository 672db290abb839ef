// The forms of number korvix factors (2^p - 1 and (2^p + 1)/3), the limits an
// assignment must keep, and the assignment value every layer passes on.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <string>

// 2^p mod f of a factor f: 1 for 2^p - 1, f - 1 for (2^p + 1)/3 (f > 3).
enum class factor_residue { one, minus_one };

// What differs between forms of number: how they are named in texts and
// files, which classes of k can hold factors, what the kernels' power test
// must give for a factor, and how assignments and JSON lines name the work.
struct number_form {
  const char* name_prefix;  // before the exponent: "M" gives "M66362159", "M66362159.ckp"
  // Non-zero when the class of k (k_min + c, k_min a multiple of 4620) can hold factors of the number of exponent p.
  int (*class_is_live)(uint64_t p, uint64_t k);
  factor_residue residue;         // f divides the number when 2^p mod f is this
  const char* assignment_syntax;  // the work-file line's opening, matched without letter case
  const char* json_worktype;
  // The number in result records, a printf format of the exponent: the
  // Mersenne records are what result servers have always read.
  const char* record_name;
  // The JSON line's "numberform" member; null leaves it out, so Mersenne lines stay as they were.
  const char* json_number_form;
  // Before the exponent in a checkpoint's content, so that a checkpoint of
  // one form renamed to the other's name is refused; empty for Mersenne,
  // whose files stay as they always were.
  const char* checkpoint_tag;
};

// The Mersenne row's class filter: factors of 2^p - 1 are 1 or 7 mod 8, and
// classes whose members are all divisible by 3, 5, 7 or 11 are out.
int mersenne_class_is_live(uint64_t p, uint64_t k);
// The Wagstaff row's: factors of (2^p + 1)/3 are 1 or 3 mod 8, the same small
// primes are out (3 never divides (2^p + 1)/3 for a prime p > 3).
int wagstaff_class_is_live(uint64_t p, uint64_t k);

enum : int { FORM_MERSENNE = 0, FORM_WAGSTAFF = 1, NUMBER_FORMS };
inline constexpr number_form number_forms[NUMBER_FORMS] = {
    {"M", mersenne_class_is_live, factor_residue::one, "Factor=", "TF", "M%" PRIu64, nullptr, ""},
    {"W", wagstaff_class_is_live, factor_residue::minus_one, "WagstaffFactor=", "TF", "(2^%" PRIu64 "+1)/3",
     "(2^p+1)/3", "W"},
};
constexpr const number_form& mersenne_form() {
  return number_forms[FORM_MERSENNE];
}
constexpr const number_form& wagstaff_form() {
  return number_forms[FORM_WAGSTAFF];
}

// "M66362159": the number's name in texts and file names.
std::string number_name(const number_form& form, uint64_t p);
// "M66362159" or "(2^1000003+1)/3": the number as the result records name it.
std::string record_number(const number_form& form, uint64_t p);

// What an assignment may ask: the exponents the kernels take, and the bit
// levels their choice rules cover (opencl/kernels.cpp; a test holds the two
// together).
struct assignment_limits {
  int32_t arithmetic_bits;  // factors stay below 2^arithmetic_bits; calculate_k's bit levels go up to it
  uint64_t exponent_min, exponent_max;
  int32_t bit_min_low, bit_min_high, bit_max_high;
  float k_max_log2;  // k below 2^64 with room for the kernels' k_base steps
};

constexpr assignment_limits limits_for(int32_t arithmetic_bits, int32_t kernel_bit_max) {
  return assignment_limits{
      arithmetic_bits,
      100000,
      // the kernels take the exponent as one 64-bit word
      0xFFFFFFFFFFFFFFFFULL,
      1,
      kernel_bit_max - 1,
      kernel_bit_max,
      63.9f,
  };
}

// The limits of every assignment: the widest kernels compute with 96 bits,
// and no kernel is chosen for a range above 2^92.
constexpr assignment_limits assignment_bounds = limits_for(96, 92);

// A k or a k bound: today's k fit 64 bits, the kernels' k_base may grow beyond.
using k_word = unsigned __int128;

// One assignment: the number, the bit range and (once computed) its k range,
// and the identifier of its work-file line. Two lines that agree in values,
// form (has_id) and identifier are the same assignment.
struct assignment {
  const number_form* form = &number_forms[FORM_MERSENNE];
  uint64_t exponent = 0;
  int32_t bit_min = 0, bit_max = 0;
  k_word k_min = 0, k_max = 0;
  bool has_id = false;  // the three-comma form of the line; its identifier may be empty
  std::string id;
};
