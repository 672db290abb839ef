// Kernel descriptor table: the one place that says what each kernel is.
#include "opencl/kernels.hpp"

#include <climits>

#include "files/results.hpp"

namespace {

constexpr int32_t ANY = INT32_MIN;
constexpr int32_t NONE_FROM = 1, NONE_TO = 0;  // an empty bit range

}  // namespace

// Rows keep their numbers: the settings and tests name kernels by it. The
// launchable rows are labels of the two factoring kernels (host-fed and
// device-fed, opencl/launch.hpp): their name goes into progress lines and
// result records, their family only sets the range check of check_preinit.
const kernel_info kernel_table[KERNEL_ROWS] = {
    // kernel, name, bits, family, creation, launchable, choice (from,
    // to, one level), self-test (from, to, turn)
    {0, "auto", 0, 0, FAMILY32, CREATE_NEVER, false, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {1, "mod_128_64_k", 0, 0, FAMILY32, CREATE_ALWAYS, false, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {2, "korvix_cl_barrett79_ns", 64, 70, FAMILY32, CREATE_ALWAYS, true, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO,
     0},
    {3, "korvix_cl_71", 61, 71, FAMILY24, CREATE_ALWAYS, true, 61, 72, false, 61, 71, 5},
    {4, "korvix_cl_63", 0, 64, FAMILY24, CREATE_ALWAYS, true, ANY, 64, false, ANY, 63, 6},
    {5, "korvix_cl_barrett72", 64, 70, FAMILY24, CREATE_ALWAYS, true, 63, 70, true, 63, 69, 2},
    {6, "korvix_cl_barrett79", 64, 79, FAMILY32, CREATE_ALWAYS, true, 64, 79, false, 64, 78, 4},
    {7, "korvix_cl_barrett92", 64, 92, FAMILY32, CREATE_ALWAYS, true, 64, 92, true, 64, 91, 3},
    {8, "barrett15_60", 45, 58, FAMILY15, CREATE_ALWAYS, true, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {9, "barrett15_75", 60, 72, FAMILY15, CREATE_ALWAYS, true, 60, 73, true, 60, 72, 1},
    {10, "UNKNOWN kernel", 0, 0, FAMILY32, CREATE_NEVER, false, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {11, "korvix_cl_64", 0, 64, FAMILY32, CREATE_NEVER, true, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {12, "korvix_cl_barrett92", 64, 92, FAMILY32, CREATE_NEVER, true, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    // SieveOnGPU's former kernels: its sieve runs on the device sieve's (opencl/gpu_sieve.*).
    {13, "korvix_cl_sieve_init", 0, 0, FAMILY32, CREATE_NEVER, false, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    {14, "korvix_cl_sieve", 0, 0, FAMILY32, CREATE_NEVER, false, NONE_FROM, NONE_TO, false, NONE_FROM, NONE_TO, 0},
    // The same kernels fed by the device sieve: the driver takes the row of
    // the kernel it chose plus 13 when GPUSieve is 1; result records show
    // these names. Choice is the host-fed row's.
    {15, "korvix_cl_barrett79_ns_gs", 64, 70, FAMILY32, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false,
     NONE_FROM, NONE_TO, 0},
    {16, "korvix_cl_71_gs", 61, 71, FAMILY24, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false, NONE_FROM,
     NONE_TO, 0},
    {17, "korvix_cl_63_gs", 0, 64, FAMILY24, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false, NONE_FROM,
     NONE_TO, 0},
    {18, "korvix_cl_barrett72_gs", 64, 70, FAMILY24, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false,
     NONE_FROM, NONE_TO, 0},
    {19, "korvix_cl_barrett79_gs", 64, 79, FAMILY32, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false,
     NONE_FROM, NONE_TO, 0},
    {20, "korvix_cl_barrett92_gs", 64, 92, FAMILY32, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false,
     NONE_FROM, NONE_TO, 0},
    {21, "barrett15_60_gs", 45, 58, FAMILY15, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false, NONE_FROM,
     NONE_TO, 0},
    {22, "barrett15_75_gs", 60, 72, FAMILY15, CREATE_WITH_DEVICE_SIEVE, true, NONE_FROM, NONE_TO, false, NONE_FROM,
     NONE_TO, 0},
};

namespace {

bool rule_holds(const kernel_info& row, int32_t b, int32_t m) {
  if (row.choose_from > row.choose_to) return false;
  if (row.one_level && m - b != 1) return false;
  return (row.choose_from == ANY || b >= row.choose_from) && m <= row.choose_to;
}

constexpr int CHOICE_RULES = 6;

}  // namespace

int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max) {
  // Rows tried in turn, per GPU type: the first whose rule holds is taken.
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
    if (rule_holds(kernel_table[order[i]], bit_min, bit_max)) return order[i];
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

int32_t device_fed_row(int32_t kernel) {
  return kernel >= KERNEL_BARRETT79_NS && kernel <= KERNEL_B15_75 ? kernel + (KERNEL_FED_FIRST - KERNEL_BARRETT79_NS)
                                                                  : kernel;
}

bool is_device_fed(int32_t kernel) {
  return kernel >= KERNEL_FED_FIRST && kernel <= KERNEL_FED_LAST;
}
