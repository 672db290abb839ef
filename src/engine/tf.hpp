// Per-assignment driver and kernel table.
#pragma once
#include <cstdint>
#include <string>

#include "common/run_state.hpp"

struct kernel_info {
  int32_t kernel;
  char name[32];
  int32_t bit_min;
  int32_t bit_max;
  cl_kernel kernel_obj;
};

constexpr int KERNEL_ROWS = 15;
extern kernel_info kernel_table[KERNEL_ROWS];

enum : int32_t {
  KERNEL_AUTO = 0,
  KERNEL_MOD_128_64 = 1,
  KERNEL_BARRETT79_NS = 2,
  KERNEL_71 = 3,
  KERNEL_63 = 4,
  KERNEL_BARRETT72 = 5,
  KERNEL_BARRETT79 = 6,
  KERNEL_BARRETT92 = 7,
  KERNEL_B15_60 = 8,
  KERNEL_B15_75 = 9,
  KERNEL_UNKNOWN = 10,
  KERNEL_64 = 11,
  KERNEL_BARRETT92_B = 12,
  KERNEL_SIEVE_INIT = 13,
  KERNEL_SIEVE = 14
};

int tf(run_state& rs, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t st_class, uint64_t st_k, int32_t kernel);
// Kernel row chosen for a bit range and GPU type, 0 when no rule holds.
int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max);
// Non-zero when class c of exponent p (k = k_min + c, k_min a multiple of 4620) can hold factors.
int class_is_live(uint32_t exp, uint64_t k);
// Work estimate of a bit range in GHz-days.
double tf_ghz_days(uint32_t exp, int32_t bit_min, int32_t bit_max);

// Duration text of the time report ("1d  2h  3m  4.005s" style).
std::string tf_duration_text(uint64_t ms);
// The three words a kernel row's family reports for the factor 2kp+1.
void expected_factor_words(int32_t kernel, uint32_t exp, uint64_t k, uint32_t words[3]);
// Self-test verdict on the first min(reported, 10) factors in rs.h_RES:
// 0 the expected factor exactly once, 1 nothing reported, 2 otherwise.
int selftest_compare(const run_state& rs, uint32_t exp, uint64_t k, int32_t kernel, uint32_t reported);
