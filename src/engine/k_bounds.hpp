// k bound of a bit level.
#pragma once
#include <cstdint>

uint64_t calculate_k(int32_t bit_level, uint32_t exp);
