// Factoring kernel arguments and their binder; work sizes.
#include "opencl/launch.hpp"

#include <cstdio>
#include <cstring>

#include "common/gpu_types.hpp"

namespace {

namespace msg {
constexpr const char* arg_error = "Error %d: Setting kernel argument. (%s)\n";
constexpr const char* preinit_small = "Pre-init (%u) too small\n";
constexpr const char* preinit_large = "Pre-init (%u) too large\n";
}  // namespace msg

int encode_power(uint32_t preinit, uint32_t first_bit, uint32_t width, uint32_t* words, uint32_t count) {
  std::memset(words, 0, count * sizeof(uint32_t));
  if (preinit < first_bit) return 1;
  uint32_t word = (preinit - first_bit) / width;
  if (word >= count) return 1;
  words[word] = 1u << ((preinit - first_bit) % width);
  return 0;
}

}  // namespace

const char* factor_kernel_name(kernel_feed feed, bool twin) {
  if (feed == FEED_DEVICE) return twin ? "test_korvix_tf_gs" : "korvix_tf_gs";
  return twin ? "test_korvix_tf" : "korvix_tf";
}

kernel_feed feed_of_row(int32_t kernel) {
  return is_device_fed(kernel) ? FEED_DEVICE : FEED_HOST;
}

cl_uint4 encode_k_base(uint64_t k) {
  cl_uint4 kb{};
  kb.s[0] = static_cast<cl_uint>(k);
  kb.s[1] = static_cast<cl_uint>(k >> 32);
  return kb;
}

int bind_factor_args(cl::Kernel& kernel, const factor_args& a, cl_mem residues) {
  cl_uint failed = 0;
  cl_int st = residues == nullptr
                  ? set_args_in_order(kernel, &failed, a.exp, a.k_base, a.k_tab, a.res, a.ctrl)
                  : set_args_in_order(kernel, &failed, a.exp, a.k_base, a.k_tab, a.res, a.ctrl, residues);
  if (st == CL_SUCCESS) return 0;
  std::fprintf(stderr, msg::arg_error, st, FACTOR_ARG_NAMES[failed]);
  return 1;
}

void exp_preinit(uint64_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit) {
  int32_t s = 10;
  if (exp > 1024) {
    s = 11;
    while (s < 64 && (uint64_t{1} << s) < exp) s++;
  }
  int32_t shift = s - 1;
  uint32_t v = 1;  // the leading one, bit s - 1
  do {
    shift--;
    v = 2 * v + ((exp >> shift) & 1u);
  } while (static_cast<int32_t>(v) < bit_max && shift > 0);
  *shiftcount = shift;
  *preinit = v;
}

int encode_preinit15(uint32_t preinit, uint32_t b_in[8]) {
  return encode_power(preinit, 30, 15, b_in, 8);
}
int encode_preinit24(uint32_t preinit, uint32_t b_preinit[6]) {
  return encode_power(preinit, 0, 24, b_preinit, 6);
}
int encode_preinit32(uint32_t preinit, uint32_t b_preinit[6]) {
  return encode_power(preinit, 0, 32, b_preinit, 6);
}

int check_preinit(kernel_family family, uint64_t exp, int32_t bit_max) {
  int32_t shiftcount = 0;
  uint32_t preinit = 0;
  exp_preinit(exp, bit_max, &shiftcount, &preinit);
  if ((family == FAMILY24 && preinit < 24) || (family == FAMILY15 && preinit < 30)) {
    std::fprintf(stderr, msg::preinit_small, preinit);
    return 1;
  }
  uint32_t words[8];
  const int rc = family == FAMILY15   ? encode_preinit15(preinit, words)
                 : family == FAMILY24 ? encode_preinit24(preinit, words)
                                      : encode_preinit32(preinit, words);
  if (rc != 0) {
    std::fprintf(stderr, msg::preinit_large, preinit);
    return 1;
  }
  return 0;
}

void launch_work_sizes(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block, size_t global[2],
                       size_t local[2]) {
  const size_t n = threads_per_grid / static_cast<uint32_t>(vector_size);
  const size_t t = max_threads_per_block;
  global[0] = n < t ? n : t;
  global[1] = n > t ? n / t : 1;
  local[0] = global[0];
  local[1] = 1;
}

uint32_t launch_group_limit(int32_t gpu_type, uint32_t max_threads_per_block) {
  if (gpu_type == GPU_CPU && max_threads_per_block > CPU_GROUP_LIMIT) return CPU_GROUP_LIMIT;
  return max_threads_per_block;
}

uint32_t launchable_threads_per_grid(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block) {
  const uint32_t v = vector_size > 0 ? static_cast<uint32_t>(vector_size) : 1;
  const uint32_t t = max_threads_per_block > 0 ? max_threads_per_block : 1;
  uint64_t n = threads_per_grid / v;
  if (n > t) n -= n % t;
  if (n == 0) n = 1;
  return static_cast<uint32_t>(n * v);
}
