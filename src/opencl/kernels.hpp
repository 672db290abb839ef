// Kernel descriptor table: everything the host knows of each kernel.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"

// The interface family of a label, from the days each label was a kernel of
// its own: it still bounds the exponent's leading bits a range may start
// from (check_preinit in opencl/launch.hpp).
enum kernel_family : int32_t { FAMILY15, FAMILY24, FAMILY32 };

// When start-up creates the kernel object. For the launchable rows it is the
// factoring kernel of their feed (one for all host-fed labels, one for the
// "_gs" labels, made by the device sieve's start-up with GPUSieve=1).
enum kernel_creation : int32_t { CREATE_NEVER, CREATE_ALWAYS, CREATE_WITH_DEVICE_SIEVE };

struct kernel_info {
  int32_t kernel;
  char name[32];
  int32_t bit_min;
  int32_t bit_max;

  kernel_family family;
  kernel_creation creation;
  bool launchable;  // the per-assignment driver may run it
  // Choice rule: taken when choose_from <= bit_min, bit_max <= choose_to and,
  // for one_level rows, the range is a single bit level. choose_from above
  // choose_to: never chosen.
  int32_t choose_from;
  int32_t choose_to;
  bool one_level;
  // Self-test: the bit levels it is tested at and its turn among the kernels
  // of one level (1 runs first, 0 never tested).
  int32_t selftest_from;
  int32_t selftest_to;
  int32_t selftest_turn;
};

constexpr int KERNEL_ROWS = 23;
extern const kernel_info kernel_table[KERNEL_ROWS];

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
  // the device-fed twins of rows 2 to 9, in that order
  KERNEL_FED_FIRST = 15,
  KERNEL_FED_LAST = 22
};

// The device-fed row of a host-fed row (2 to 9), or the row itself.
int32_t device_fed_row(int32_t kernel);
// The row's kernel takes its candidates from the device sieve.
bool is_device_fed(int32_t kernel);

// Kernel row chosen for a bit range and GPU type, 0 when no rule holds.
int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max);
// The bit level a range of exponent exp really starts from for the choice: no
// factor lies below 2p + 1, so a wide exponent's range from a lower bit_min
// needs no kernel that reaches down there.
int32_t choice_bit_min(int32_t bit_min, uint64_t exp);
// The row that runs exponent exp from 2^bit_min to 2^bit_max, 0 when none.
int32_t choose_range_kernel(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t bit_max);
// The highest bit level up to limit that a range of exp from 2^bit_min can
// end at with a kernel to run it; bit_min when none can.
int32_t kernel_reach(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t limit);

// The factor of three result words (32-bit limbs, most significant first) as decimal text.
void factor_to_decimal(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
