// Factoring kernel arguments and their binder; work sizes.
#include "opencl/launch.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/class_layout.hpp"
#include "common/gpu_types.hpp"

namespace {

namespace msg {
constexpr const char* arg_error = "Error %d: Setting kernel argument. (%s)\n";
constexpr const char* preinit_small = "Pre-init (%u) too small\n";
constexpr const char* preinit_large = "Pre-init (%u) too large\n";
}  // namespace msg

// Sets the single bit preinit - first_bit across limbs of width bits. With preinit 75, first_bit
// 30 and width 15, the offset 45 gives word 3, bit 0.
int encode_power(uint32_t preinit, uint32_t first_bit, uint32_t width, uint32_t* words, uint32_t count) {
  std::memset(words, 0, count * sizeof(uint32_t));
  // Must come before the subtraction, which is unsigned and would wrap to a huge word index.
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

cl_uint4 encode_k_base(uint64_t k) {
  cl_uint4 kb{};
  kb.s[0] = static_cast<cl_uint>(k);
  kb.s[1] = static_cast<cl_uint>(k >> 32);
  return kb;
}

int bind_factor_args(cl::Kernel& kernel, const factor_args& a, cl_mem residues) {
  cl_uint failed = 0;
  cl_int st = residues == nullptr ? set_args_in_order(kernel, &failed, a.exp, a.k_base, a.k_tab, a.res, a.ctrl,
                                                      a.f_base, a.f_step, a.loop_word, a.plan)
                                  : set_args_in_order(kernel, &failed, a.exp, a.k_base, a.k_tab, a.res, a.ctrl,
                                                      a.f_base, a.f_step, a.loop_word, a.plan, residues);
  if (st == CL_SUCCESS) return 0;
  std::fprintf(stderr, msg::arg_error, st, FACTOR_ARG_NAMES[failed]);
  return 1;
}

uint32_t check_hash(const cl_uint4& k_base) {
  uint32_t h = (k_base.s[3] ^ k_base.s[0] ^ (k_base.s[1] * 0x85EBCA6Bu)) * 0x9E3779B1u;
  return h ^ (h >> 15);
}

uint32_t check_entry(const cl_uint4& k_base, uint32_t m) {
  if (k_base.s[3] == 0) return NO_CHECK_ENTRY;
  return static_cast<uint32_t>((static_cast<uint64_t>(check_hash(k_base)) * m) >> 32);
}

namespace {

using u128 = unsigned __int128;
constexpr u128 U128_MAX = ~u128{0};

int bit_length(u128 v) {
  int n = 0;
  for (; v != 0; v >>= 1) n++;
  return n;
}

// 2 k exp + 1, or U128_MAX when it does not fit 127 bits (k < 2^97).
u128 f_of(u128 k, uint64_t exp) {
  const u128 lo = static_cast<u128>(static_cast<uint64_t>(k)) * exp;
  const u128 hi = static_cast<u128>(static_cast<uint64_t>(k >> 64)) * exp;  // below 2^97
  if ((hi >> 62) != 0) return U128_MAX;
  const u128 kx = lo + (hi << 64);
  if (kx < lo || (kx >> 126) != 0) return U128_MAX;
  return 2 * kx + 1;
}

// The bits of the float nearest to v (rounded to nearest, ties to even, as
// a conversion does: the kernels' bounds count half an ulp).
uint32_t float_bits(u128 v) {
  const float x = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

void put_limbs(u128 v, cl_uint4* out) {
  out->s[0] = static_cast<cl_uint>(v);
  out->s[1] = static_cast<cl_uint>(v >> 32);
  out->s[2] = static_cast<cl_uint>(v >> 64);
}

}  // namespace

void plan_launch(factor_args* a, kernel_shape shape, uint32_t n_max, uint32_t check) {
  const uint64_t exp = a->exp;
  const u128 k = static_cast<u128>(a->k_base.s[0]) | (static_cast<u128>(a->k_base.s[1]) << 32) |
                 (static_cast<u128>(a->k_base.s[2]) << 64);
  const u128 f_min = f_of(k, exp);
  const u128 f_max = f_of(k + static_cast<u128>(CLASS_STEP) * n_max, exp);
  const u128 step = static_cast<u128>(2 * CLASS_STEP) * exp;  // below 2^78

  // the families' bounds: 2^60 (m64_step_lazy), 2^64, 2^92 (the three-limb step)
  uint32_t family = LAUNCH_96_CHECKED;
  if (k >= 1 && f_max < (u128{1} << 60))
    family = LAUNCH_60;
  else if (k >= 1 && f_max < (u128{1} << 64))
    family = LAUNCH_64;
  else if (k >= 1 && f_max < (u128{1} << 92))
    family = LAUNCH_96;
  const bool three_limbs = family <= LAUNCH_96;

  // exp = V 2^s + (exp mod 2^s) with V the top five bits; the loop word holds
  // the s low bits left-aligned above a stop bit (K_EXP_LOOP)
  const int bits = 64 - __builtin_clzll(exp | 1);
  const int s = bits > 5 ? bits - 5 : 0;
  const uint64_t v = exp >> s;
  a->loop_word = ((exp << 1) | 1u) << (63 - s);

  // the set-up's shift: 2^(V + R) mod f from 2^b < f (b = bit length of the
  // smallest f less one, at most 91, so 2^b lies below every f in the
  // arithmetic's bounds) in trips of sh bits; each shape's quotient estimate
  // takes at most max_step bits (m64_shl, m96_shl: double precision on
  // CPUs, single precision on graphics cards)
  const bool gpu = shape != kernel_shape::cpu;
  const int r = three_limbs ? 96 : 64;
  const int max_step = three_limbs ? (gpu ? 18 : 32) : (gpu ? 19 : 40);
  int b = bit_length(f_min) - 1;
  if (b > 91) b = 91;
  if (b < 0) b = 0;
  const int d = static_cast<int>(v) + r - b;  // at least 2: v >= 1, b < r
  int trips = (d + max_step - 1) / max_step;
  int sh = (d + trips - 1) / trips;
  int start = b - (trips * sh - d);
  if (start < 0) {  // an f below 2^7: one bit a trip
    trips = d;
    sh = 1;
    start = b;
  }
  const u128 x0 = u128{1} << start;

  put_limbs(f_min, &a->f_base);
  a->f_base.s[3] = float_bits(f_min);
  put_limbs(step, &a->f_step);
  a->f_step.s[3] = float_bits(step);
  a->plan.s[PLAN_FAMILY] = family;
  a->plan.s[PLAN_TRIPS] = static_cast<cl_uint>(trips);
  a->plan.s[PLAN_SHIFT] = static_cast<cl_uint>(sh);
  a->plan.s[PLAN_CHECK] = check;
  a->plan.s[PLAN_START] = static_cast<cl_uint>(x0);
  a->plan.s[PLAN_START + 1] = static_cast<cl_uint>(x0 >> 32);
  a->plan.s[PLAN_START + 2] = static_cast<cl_uint>(x0 >> 64);
  const float scale = std::ldexp(1.0f - 0x1p-20f, sh);
  std::memcpy(&a->plan.s[PLAN_SCALE], &scale, sizeof scale);
}

// Takes bits of exp from the top until the value reaches bit_max or the bits run out. For exp
// 1000003 and bit_max 72, s is 20 and v runs 1, 3, 7, 15, 30, 61, 122, leaving shiftcount 13. A
// small exponent can end with shiftcount 0 and v still below bit_max.
void exp_preinit(uint64_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit) {
  int32_t s = 10;
  if (exp > 1024) {
    // The loop below stops at 64 because shifting a 64-bit one by 64 is undefined; exponents above
    // 2^63 end there.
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
  // The lower bound needs its own test for FAMILY24, since encode_preinit24 accepts values from 0.
  // For FAMILY15 it makes a low value report as too small instead of too large.
  if ((family == FAMILY24 && preinit < 24) || (family == FAMILY15 && preinit < 30)) {
    std::fprintf(stderr, msg::preinit_small, preinit);
    return 1;
  }
  // Eight words fit the longest encoding. Their content is dropped; only the return code matters
  // here.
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

// Each row of the range is one work-group. 1048576 candidates at vector size 4 and limit 256 give
// 262144 work items, so global is {256, 1024}. The vector size and the limit must not be 0.
void launch_work_sizes(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block, size_t global[2],
                       size_t local[2]) {
  const size_t n = threads_per_grid / static_cast<uint32_t>(vector_size);
  const size_t t = max_threads_per_block;
  global[0] = n < t ? n : t;
  // The division drops a remainder: 1000 work items at limit 256 give 3 rows, covering 768.
  global[1] = n > t ? n / t : 1;
  local[0] = global[0];
  local[1] = 1;
}

uint32_t launch_group_limit(int32_t gpu_type, uint32_t max_threads_per_block) {
  if (gpu_type == GPU_CPU && max_threads_per_block > CPU_GROUP_LIMIT) return CPU_GROUP_LIMIT;
  return max_threads_per_block;
}

// For 1000 candidates, vector size 4 and limit 64, the 250 work items drop to 192 and the result
// is 768. The limit must be the one the launch will use, or the rounding does not match its rows.
uint32_t launchable_threads_per_grid(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block) {
  const uint32_t v = vector_size > 0 ? static_cast<uint32_t>(vector_size) : 1;
  const uint32_t t = max_threads_per_block > 0 ? max_threads_per_block : 1;
  uint64_t n = threads_per_grid / v;
  // Up to t work items fit a single group of that size, so only larger counts need rounding.
  if (n > t) n -= n % t;
  // Keeps the launch from having a global size of 0; the result is then one full vector, even if
  // threads_per_grid was smaller.
  if (n == 0) n = 1;
  return static_cast<uint32_t>(n * v);
}
