// Per-assignment driver (the kernel table is in opencl/kernels.hpp).
#pragma once
#include <cstdint>
#include <string>

#include "common/number_form.hpp"
#include "common/run_state.hpp"
#include "engine/k_bounds.hpp"
#include "opencl/kernels.hpp"

// Factors stage (its number, bit range and identifier; the k range is
// computed here) and writes its records. A self-test run (rs.mode > 0) works
// the one class st_class around st_k.
int tf(run_state& rs, const assignment& stage, int32_t st_class, uint64_t st_k, int32_t kernel);
// Non-zero when class c of the number of form and exponent exp (k = k_min +
// c, k_min a multiple of 4620) can hold factors.
int class_is_live(const number_form& form, uint64_t exp, uint64_t k);

// Duration text of the time report ("1d  2h  3m  4.005s" style).
std::string tf_duration_text(uint64_t ms);

// What a self-test run of tf (rs.control.mode > 0) needs from the self-test, which
// sets rs.selftest_probe: the k range to search around the known factor's k,
// and the verdict on the factors the class reported (tf's result).
struct tf_selftest_probe {
  void (*window)(int32_t mode, uint64_t st_k, uint64_t* k_min, uint64_t* k_max);
  int (*verdict)(const run_state& rs, uint64_t exp, uint64_t k, int32_t kernel, uint32_t reported);
};
