// Self-test over the table of known factors.
#pragma once
#include <cstdint>

#include "driver/run_state.hpp"

struct selftest_case {
  uint32_t exp;
  int32_t bit_level;
  uint32_t k_lo;
  uint32_t k_hi;
};

constexpr int SELFTEST_ROWS = 2600;
constexpr int SELFTEST_SIMPLE_ROWS = 19;
extern const selftest_case selftest_table[SELFTEST_ROWS];  // selftest_table.cpp (generated)
extern const int selftest_rows_simple[SELFTEST_SIMPLE_ROWS];

// form: 1 simple, 2 "-st", 3 "-st2". Returns 0 passed, 1 failed, TF_FATAL.
int selftest(run_state& rs, int form);
