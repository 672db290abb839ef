// Factoring kernel arguments and their binder; work sizes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "opencl/cl_cpp.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/kernels.hpp"

// Sets values as arguments 0, 1, 2, ... of k, in order, through the
// bindings' typed setArg; stops at the first failure and gives its index in
// *failed. Every binder of korvix's kernels is one call of this on a struct's
// fields in declaration order, so no argument position is written anywhere.
namespace launch_detail {
template <typename T>
cl_int set_arg(cl::Kernel& k, cl_uint i, const T& v) {
  return k.setArg(i, v);
}
// the bindings take raw pointers for shared virtual memory only
inline cl_int set_arg(cl::Kernel& k, cl_uint i, const cl_mem& m) {
  return k.setArg(i, sizeof m, &m);
}
}  // namespace launch_detail

template <typename... T>
cl_int set_args_in_order(cl::Kernel& k, cl_uint* failed, const T&... values) {
  cl_uint i = 0;
  cl_int st = CL_SUCCESS;
  ((st = st == CL_SUCCESS ? launch_detail::set_arg(k, i, values) : st, i += st == CL_SUCCESS ? 1 : 0), ...);
  *failed = i;
  return st;
}

// The feeds of the factoring kernels: the host sieve's blocks or the device
// sieve's survivors.
enum kernel_feed : int32_t { FEED_HOST = 0, FEED_DEVICE = 1 };
constexpr int KERNEL_FEEDS = 2;

// The entry point of a feed ("korvix_tf", "korvix_tf_gs"), or its
// residue-writing test twin ("test_korvix_tf", ...).
const char* factor_kernel_name(kernel_feed feed, bool twin = false);

// A k as the kernels' k_base: three 32-bit limbs, least significant first,
// and limb 3 (the check tag) 0.
cl_uint4 encode_k_base(uint64_t k);

// The arguments of a factoring kernel, in the order the kernels declare them
// (kernels/40_factor.cl). f_base to plan are what every candidate of the
// launch shares, worked out once per launch by plan_launch.
struct factor_args {
  cl_ulong exp = 0;
  cl_uint4 k_base{};
  cl_mem k_tab = nullptr;
  cl_mem res = nullptr;
  cl_mem ctrl = nullptr;
  cl_uint4 f_base{};  // 2 k_base exp + 1 in three limbs; limb 3 its float's bits
  cl_uint4 f_step{};  // 2 CLASS_STEP exp in three limbs; limb 3 its float's bits
  cl_ulong loop_word = 0;
  cl_uint8 plan{};
};
constexpr const char* FACTOR_ARG_NAMES[] = {"exp",    "k_base", "k_tab",     "res",  "ctrl",
                                            "f_base", "f_step", "loop_word", "plan", "residues"};

// The launch's family (plan word 0, K_LAUNCH_* in kernels/30_engine.cl): the
// arithmetic every candidate of the launch runs in.
enum launch_family : uint32_t {
  LAUNCH_96_CHECKED = 0,  // three limbs, f from k, each lane held to the bounds
  LAUNCH_96 = 1,          // three limbs: 3 <= f < 2^92 for every entry
  LAUNCH_64 = 2,          // 64-bit: 3 <= f < 2^64
  LAUNCH_60 = 3,          // 64-bit, values below 2f: 3 <= f < 2^60
};
// Words of the plan.
enum : int {
  PLAN_FAMILY = 0,
  PLAN_TRIPS = 1,  // the set-up's shift steps
  PLAN_SHIFT = 2,  // bits per step
  PLAN_CHECK = 3,  // host feed: the checked entry (NO_CHECK_ENTRY for none); device feed: the hash
  PLAN_START = 4,  // words 4 to 6: 2^b, the set-up's start, as three limbs
  PLAN_SCALE = 7,  // the float 2^shift (1 - 2^-20), as bits
};
constexpr uint32_t NO_CHECK_ENTRY = 0xFFFFFFFFu;

// The hash of a launch's k_base (its tag included) that picks the candidate
// it checks, and that entry among m (host feed; NO_CHECK_ENTRY without a tag).
uint32_t check_hash(const cl_uint4& k_base);
uint32_t check_entry(const cl_uint4& k_base, uint32_t m);

// Sets f_base, f_step, loop_word and plan of a from a.exp and a.k_base for a
// launch built in `shape` whose table entries are all at most n_max (an upper
// bound: the family chosen from it holds every candidate of the launch);
// check goes into the plan's check word. The family: the narrowest whose
// bounds hold the launch's smallest and largest f (k_base >= 1 for the
// 64-bit ones and for three limbs without checks, whose f must lie below
// 2^92); the set-up: V = the exponent's top five bits, the loop word its
// other bits above a stop bit, and the shift from 2^b (b = bit length of the
// smallest f, less one) to 2^(V + R) (R = 2^64 or 2^96) in equal steps of at
// most the shape's longest.
void plan_launch(factor_args* a, kernel_shape shape, uint32_t n_max, uint32_t check);

// Sets every argument of a factoring kernel, and for a test twin (residues
// not null) the residues buffer after them. On failure prints
// "Error <status>: Setting kernel argument. (<name>)" and returns 1.
int bind_factor_args(cl::Kernel& kernel, const factor_args& a, cl_mem residues = nullptr);

// The host sieve's range checks of a label: exp = V * 2^shiftcount + (exp mod
// 2^shiftcount) with bit_max <= V must give a V the label's interface could
// carry (24 <= V < 144 for the 24-bit rows, 30 <= V < 150 for the 15-bit
// ones, V < 192 for the 32-bit ones). Prints "Pre-init (V) too small" or "too
// large" and returns 1 when it does not.
int check_preinit(kernel_family family, uint64_t exp, int32_t bit_max);

// Leading bits of the exponent: exp = preinit * 2^shiftcount + (exp mod 2^shiftcount).
void exp_preinit(uint64_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit);

// 2^preinit in the power words a label's interface had. Return 0, or 1 when
// preinit cannot be encoded (the words are then all zero).
int encode_preinit15(uint32_t preinit, uint32_t b_in[8]);       // 15-bit limbs from bit 30
int encode_preinit24(uint32_t preinit, uint32_t b_preinit[6]);  // 24-bit limbs
int encode_preinit32(uint32_t preinit, uint32_t b_preinit[6]);  // 32-bit limbs

// Two-dimensional work sizes of a launch of threads_per_grid candidates.
void launch_work_sizes(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block, size_t global[2],
                       size_t local[2]);

// Work-group limit of a launch: the device's maximum threads per block, except
// on CPU devices, where one work-group runs on one core: there groups of at
// most CPU_GROUP_LIMIT work items spread even a small block over every core.
constexpr uint32_t CPU_GROUP_LIMIT = 256;
uint32_t launch_group_limit(int32_t gpu_type, uint32_t max_threads_per_block);

// Largest block size not above threads_per_grid whose every entry the work
// sizes above cover: a launch drops N mod T work items, and each work item
// answers for vector_size entries, so an uncovered entry would be a candidate
// never tested. Powers of two pass unchanged.
uint32_t launchable_threads_per_grid(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block);
