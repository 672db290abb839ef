// k bound of a bit level, and the work estimate of a bit range.
#pragma once
#include <cstdint>

uint64_t calculate_k(int32_t bit_level, uint64_t exp);
// Work estimate of a bit range in GHz-days.
double tf_ghz_days(uint64_t exp, int32_t bit_min, int32_t bit_max);
