// Per-assignment driver (the kernel table is in opencl/kernels.hpp).
#pragma once
#include <cstdint>
#include <string>

#include "common/run_state.hpp"
#include "engine/k_bounds.hpp"
#include "opencl/kernels.hpp"

int tf(run_state& rs, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t st_class, uint64_t st_k, int32_t kernel);
// Non-zero when class c of exponent p (k = k_min + c, k_min a multiple of 4620) can hold factors.
int class_is_live(uint32_t exp, uint64_t k);

// Duration text of the time report ("1d  2h  3m  4.005s" style).
std::string tf_duration_text(uint64_t ms);
// The three words a kernel row's family reports for the factor 2kp+1.
void expected_factor_words(int32_t kernel, uint32_t exp, uint64_t k, uint32_t words[3]);
// Self-test verdict on the first min(reported, 10) factors in rs.h_RES:
// 0 the expected factor exactly once, 1 nothing reported, 2 otherwise.
int selftest_compare(const run_state& rs, uint32_t exp, uint64_t k, int32_t kernel, uint32_t reported);
