// Work file: reading assignments and rewriting them.
#pragma once
#include <cstdint>

int valid_assignment(uint32_t exp, int32_t bit_min, int32_t bit_max);
int get_next_assignment(const char* workfile, uint32_t* exp, int32_t* bit_min, int32_t* bit_max);
// new_bit_min <= 0 removes the line, otherwise rewrites it with that bit_min.
int clear_assignment(const char* workfile, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t new_bit_min);
inline int modify_assignment(const char* workfile, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t new_bit_min) {
  return clear_assignment(workfile, exp, bit_min, bit_max, new_bit_min);
}
