// k bound of a bit level, and the work estimate of a bit range.
#pragma once
#include <cstdint>

#include "common/number_form.hpp"

uint64_t calculate_k(int32_t bit_level, uint64_t exp);
// Work estimate of an assignment's bit range in GHz-days.
double tf_ghz_days(const assignment& a);
