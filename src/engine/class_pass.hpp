// Per-class pass: sieve, launch and collect the candidates of one class.
#pragma once
#include <cstdint>

#include "common/number_form.hpp"
#include "common/run_state.hpp"
#include "engine/residue_check.hpp"

// Tests the candidates of one class of the number of form and exponent exp,
// from k_min up to k_max, with the kernels of that form (built by
// device_session::build_form) and reports their factors. Every launch's
// check is verified as it finishes; when one fails the pass still finishes
// the class, reports nothing and returns TF_RESIDUE_MISMATCH.
int tf_class(run_state& rs, const number_form& form, int32_t kernel, uint64_t exp, int32_t bit_min, int32_t bit_max,
             uint64_t k_min, uint64_t k_max);

// Sieve depth for the next class from the host's average wait per block (us):
// an eighth more above 500, an eighth less below 150, within the limits.
void tune_sieve_primes(run_state& rs, uint64_t avg_wait);

// What the failed check of the last pass that returned TF_RESIDUE_MISMATCH saw.
struct residue_mismatch {
  int32_t class_number = 0;
  check_result check;
};
const residue_mismatch& last_residue_mismatch();
