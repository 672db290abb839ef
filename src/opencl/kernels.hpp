// The kernel labels: what the host tells apart among its two factoring
// kernels' runs, and the choice of one by bit range.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"

// The interface family of a label, from the days each label was a kernel of
// its own: it still bounds the exponent's leading bits a range may start
// from (check_preinit in opencl/launch.hpp).
enum kernel_family : int32_t { FAMILY15, FAMILY24, FAMILY32 };

// A label of the two factoring kernels (host-fed and device-fed,
// opencl/launch.hpp): the name progress lines and result records show, the
// bit range it is meant for, and when it is chosen and self-tested.
struct kernel_label {
  int32_t kernel;  // its number: the self-test's kernel lists and tests name it so
  char name[32];   // host-fed; the device-fed label adds "_gs"
  int32_t bit_min;
  int32_t bit_max;
  kernel_family family;
  // Choice rule: taken when choose_from <= bit_min, bit_max <= choose_to and,
  // for one_level labels, the range is a single bit level. choose_from above
  // choose_to: never chosen.
  int32_t choose_from;
  int32_t choose_to;
  bool one_level;
  // Self-test: the bit levels it is tested at and its turn among the labels
  // of one level (1 runs first, 0 never tested).
  int32_t selftest_from;
  int32_t selftest_to;
  int32_t selftest_turn;
};

enum : int32_t {
  KERNEL_AUTO = 0,  // no label yet: the choice rules pick one
  KERNEL_BARRETT79_NS = 2,
  KERNEL_71 = 3,
  KERNEL_63 = 4,
  KERNEL_BARRETT72 = 5,
  KERNEL_BARRETT79 = 6,
  KERNEL_BARRETT92 = 7,
  KERNEL_B15_60 = 8,
  KERNEL_B15_75 = 9,
};

constexpr int KERNEL_LABELS = 8;
// In number order, from KERNEL_BARRETT79_NS.
extern const kernel_label kernel_labels[KERNEL_LABELS];

// The label of that number, null when there is none.
const kernel_label* label_of(int32_t kernel);
// The name a range run under label kernel shows: "_gs" added when the device
// sieve feeds it. Null for a number that is no label.
const char* label_name(int32_t kernel, bool device_fed);

// Label chosen for a bit range and GPU type, 0 when no rule holds.
int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max);
// The bit level a range of exponent exp really starts from for the choice: no
// factor lies below 2p + 1, so a wide exponent's range from a lower bit_min
// needs no kernel that reaches down there.
int32_t choice_bit_min(int32_t bit_min, uint64_t exp);
// The label that runs exponent exp from 2^bit_min to 2^bit_max, 0 when none.
int32_t choose_range_kernel(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t bit_max);
// The highest bit level up to limit that a range of exp from 2^bit_min can
// end at with a kernel to run it; bit_min when none can.
int32_t kernel_reach(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t limit);

// The factor of three result words (32-bit limbs, most significant first) as decimal text.
void factor_to_decimal(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
