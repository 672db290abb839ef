// The kernel labels and their choice by bit range.
#include "opencl/kernels.hpp"

#include <climits>
#include <cstdio>

#include "files/results.hpp"

namespace {

constexpr int32_t ANY = INT32_MIN;
constexpr int32_t NONE_FROM = 1, NONE_TO = 0;  // an empty bit range

}  // namespace

const kernel_label kernel_labels[KERNEL_LABELS] = {
    // kernel, name, bits, family, choice (from, to, one level), self-test
    // (from, to, turn)
    {2, "korvix_cl_barrett79_ns", 64, 70, FAMILY32, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {3, "korvix_cl_71", 61, 71, FAMILY24, 61, 72, false, 61, 71, 5},
    {4, "korvix_cl_63", 0, 64, FAMILY24, ANY, 64, false, ANY, 63, 6},
    {5, "korvix_cl_barrett72", 64, 70, FAMILY24, 63, 70, true, 63, 69, 2},
    {6, "korvix_cl_barrett79", 64, 79, FAMILY32, 64, 79, false, 64, 78, 4},
    {7, "korvix_cl_barrett92", 64, 92, FAMILY32, 64, 92, true, 64, 91, 3},
    {8, "barrett15_60", 45, 58, FAMILY15, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {9, "barrett15_75", 60, 72, FAMILY15, 60, 73, true, 60, 72, 1},
};

const kernel_label* label_of(int32_t kernel) {
  const int32_t i = kernel - KERNEL_BARRETT79_NS;
  return i >= 0 && i < KERNEL_LABELS ? &kernel_labels[i] : nullptr;
}

const char* label_name(int32_t kernel, bool device_fed) {
  const kernel_label* l = label_of(kernel);
  if (l == nullptr) return nullptr;
  if (!device_fed) return l->name;
  // Made once, on first use: C++ guards the initialisation across threads.
  static const struct fed_names {
    char name[KERNEL_LABELS][sizeof(kernel_label::name) + 3];
    fed_names() {
      for (int i = 0; i < KERNEL_LABELS; i++) std::snprintf(name[i], sizeof name[i], "%s_gs", kernel_labels[i].name);
    }
  } fed;
  return fed.name[kernel - KERNEL_BARRETT79_NS];
}

namespace {

bool rule_holds(const kernel_label& l, int32_t b, int32_t m) {
  if (l.choose_from > l.choose_to) return false;
  if (l.one_level && m - b != 1) return false;
  return (l.choose_from == ANY || b >= l.choose_from) && m <= l.choose_to;
}

constexpr int CHOICE_RULES = 6;

}  // namespace

int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max) {
  // Labels tried in turn, per GPU type: the first whose rule holds is taken.
  static const int32_t vliw4[CHOICE_RULES] = {KERNEL_B15_75, KERNEL_63,        KERNEL_BARRETT72,
                                              KERNEL_71,     KERNEL_BARRETT79, KERNEL_BARRETT92};
  static const int32_t vliw5[CHOICE_RULES] = {KERNEL_BARRETT72, KERNEL_B15_75, KERNEL_71,
                                              KERNEL_BARRETT79, KERNEL_63,     KERNEL_BARRETT92};
  static const int32_t gcn[CHOICE_RULES] = {KERNEL_B15_75, KERNEL_BARRETT79, KERNEL_BARRETT72,
                                            KERNEL_71,     KERNEL_63,        KERNEL_BARRETT92};
  static const int32_t apu[CHOICE_RULES] = {KERNEL_BARRETT72, KERNEL_B15_75, KERNEL_BARRETT79,
                                            KERNEL_71,        KERNEL_63,     KERNEL_BARRETT92};
  static const int32_t other[CHOICE_RULES] = {KERNEL_BARRETT79, KERNEL_BARRETT72, KERNEL_BARRETT92,
                                              KERNEL_B15_75,    KERNEL_63,        KERNEL_71};
  const int32_t* order = other;
  switch (gpu_type) {
    case 1:
      order = vliw4;
      break;
    case 2:
      order = vliw5;
      break;
    case 3:
      order = gcn;
      break;
    case 5:
      order = apu;
      break;
    default:
      break;
  }
  for (int i = 0; i < CHOICE_RULES; i++)
    if (rule_holds(*label_of(order[i]), bit_min, bit_max)) return order[i];
  return KERNEL_AUTO;
}

int32_t choice_bit_min(int32_t bit_min, uint64_t exp) {
  const unsigned __int128 smallest = 2 * static_cast<unsigned __int128>(exp) + 1;
  int32_t floor_log2 = 0;
  while ((smallest >> (floor_log2 + 1)) != 0) floor_log2++;
  return bit_min > floor_log2 ? bit_min : floor_log2;
}

int32_t choose_range_kernel(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t bit_max) {
  return choose_kernel(gpu_type, choice_bit_min(bit_min, exp), bit_max);
}

int32_t kernel_reach(int32_t gpu_type, uint64_t exp, int32_t bit_min, int32_t limit) {
  // Every rule holds for the shorter ranges of a longer one it holds for (a
  // one-level rule has none), so the first end that works from the top is
  // the highest and every lower one works too.
  for (int32_t m = limit; m > bit_min; m--)
    if (choose_range_kernel(gpu_type, exp, bit_min, m) != KERNEL_AUTO) return m;
  return bit_min;
}

void factor_to_decimal(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  factor_to_decimal32(w1, w2, w3, out);
}
