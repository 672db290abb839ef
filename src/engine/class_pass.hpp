// Per-class pass: sieve, launch and collect the candidates of one class.
#pragma once
#include <cstdint>

#include "driver/run_state.hpp"

int tf_class(run_state& rs, int32_t kernel, uint32_t exp, int32_t bit_min, int32_t bit_max, uint64_t k_min, uint64_t k_max);
