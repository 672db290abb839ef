// Host-side encodings of the kernel arguments and the derived launch limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/gpu_types.hpp"
#include "opencl/device.hpp"
#include "opencl/launch.hpp"

namespace {

// The shift is the one that brings v into [bit_max, 2 * bit_max - 1]. For 1000003 and 70, shifting
// by 13 gives 122, inside 70..139, while 12 would give 244. For 24 the range is 24..47, so the
// shift grows to 15 and v is 30.
TEST(ExpPreinit, DocumentedExamples) {
  int32_t shift = 0;
  uint32_t v = 0;
  exp_preinit(1000003, 70, &shift, &v);
  EXPECT_EQ(v, 122u);
  EXPECT_EQ(shift, 13);
  exp_preinit(1000003, 24, &shift, &v);
  EXPECT_EQ(v, 30u);
  EXPECT_EQ(shift, 15);
}

// For an exponent of at least bit_max exactly one shift fits the range: halving a value of 2 *
// bit_max or more stays at or above bit_max, and halving one inside the range drops below it.
// Exponents start at 1025, well above the largest upper end of 2 * 96 - 1 = 191. The fixed seed
// repeats the same cases on each run.
TEST(ExpPreinit, SplitsTheExponentAndStaysInRange) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; i++) {
    uint32_t exp = 1025 + static_cast<uint32_t>(rng() % (0xffffffffull - 1025));
    if (i < 40) exp = i % 2 ? 1025 + i : 0xffffffffu - i;  // both ends of the range
    int32_t bit_max = 2 + static_cast<int32_t>(rng() % 95);
    // A start of -1 makes an untouched shift fail the first assertion, which also has to come
    // before the mask because shifting by a negative count is undefined.
    int32_t shift = -1;
    uint32_t v = 0;
    exp_preinit(exp, bit_max, &shift, &v);
    ASSERT_GE(shift, 0) << exp << " " << bit_max;
    uint64_t mask = (uint64_t{1} << shift) - 1;
    ASSERT_EQ(uint64_t{exp}, (uint64_t{v} << shift) + (exp & mask)) << exp << " " << bit_max;
    ASSERT_GE(static_cast<int32_t>(v), bit_max) << exp << " " << bit_max;
    ASSERT_LE(static_cast<int32_t>(v), 2 * bit_max - 1) << exp << " " << bit_max;
  }
}

// A power v lands in word v / width at bit v % width. In 32-bit words 122 = 3 * 32 + 26, so word 3
// holds 1 << 26; in 24-bit words 122 = 5 * 24 + 2, so word 5 holds 4. The 15-bit family starts at
// 2^30: 122 - 30 = 6 * 15 + 2 puts 4 into word 6.
TEST(PreinitEncoding, PowerOfTwoLandsInOneWord) {
  uint32_t w8[8], w6[6];
  ASSERT_EQ(encode_preinit32(122, w6), 0);
  EXPECT_EQ(std::vector<uint32_t>(w6, w6 + 6), (std::vector<uint32_t>{0, 0, 0, 1u << 26, 0, 0}));
  ASSERT_EQ(encode_preinit24(122, w6), 0);
  EXPECT_EQ(std::vector<uint32_t>(w6, w6 + 6), (std::vector<uint32_t>{0, 0, 0, 0, 0, 4}));
  ASSERT_EQ(encode_preinit15(122, w8), 0);
  EXPECT_EQ(std::vector<uint32_t>(w8, w8 + 8), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 4, 0}));

  // First and last encodable powers of each family, and the ones just outside.
  ASSERT_EQ(encode_preinit15(30, w8), 0);
  EXPECT_EQ(w8[0], 1u);
  ASSERT_EQ(encode_preinit15(149, w8), 0);
  EXPECT_EQ(w8[7], 1u << 14);
  ASSERT_EQ(encode_preinit24(143, w6), 0);
  EXPECT_EQ(w6[5], 1u << 23);
  ASSERT_EQ(encode_preinit32(191, w6), 0);
  EXPECT_EQ(w6[5], 1u << 31);
  struct refused {
    int family;
    uint32_t v;
  };
  // The 15-bit words cover 2^30 up to 2^(30 + 8 * 15 - 1) = 2^149, so 29 and 150 lie just outside.
  // Six words of 24 or 32 bits end at 2^143 and 2^191.
  for (refused r : {refused{15, 29}, refused{15, 150}, refused{24, 144}, refused{32, 192}}) {
    uint32_t w[8];
    // The marker shows two things: a refused power must still clear its output words, so no stale
    // value can reach a kernel, and the six-word encoders must leave the seventh word alone.
    std::fill(w, w + 8, 0xdeadbeefu);
    int rc = r.family == 15   ? encode_preinit15(r.v, w)
             : r.family == 24 ? encode_preinit24(r.v, w)
                              : encode_preinit32(r.v, w);
    EXPECT_EQ(rc, 1) << r.family << " " << r.v;
    for (int j = 0; j < (r.family == 15 ? 8 : 6); j++) EXPECT_EQ(w[j], 0u) << r.family << " " << r.v;
    if (r.family != 15) {
      EXPECT_EQ(w[6], 0xdeadbeefu) << "wrote past six words";
    }
  }
}

// The value 2^60 + 5 has its high bit in the second limb (0x10000000) and 5 in the first, so
// swapped limbs show. The last limb has to start at zero because a tag may be stored there later,
// and zero there means no tag.
TEST(KBaseEncoding, FourLimbsLeastSignificantFirst) {
  for (uint64_t k : {uint64_t{0}, (uint64_t{1} << 60) + 5, ~uint64_t{0}, uint64_t{0x123456789abcdefull}}) {
    const cl_uint4 kb = encode_k_base(k);
    EXPECT_EQ(kb.s[0], static_cast<uint32_t>(k)) << k;
    EXPECT_EQ(kb.s[1], static_cast<uint32_t>(k >> 32)) << k;
    EXPECT_EQ(kb.s[2], 0u) << k;
    EXPECT_EQ(kb.s[3], 0u) << k;
  }
}

// With N = tpg / vec work items, dimension 0 holds the group size min(N, T) and dimension 1 the
// number of whole groups. For 131072 entries in vectors of 8, N is 16384, and T = 100 gives 163
// groups with 84 items left out. The local size is one full row, so each group is a single row of
// the grid.
TEST(LaunchWorkSizes, GroupsOfAtMostT) {
  struct row {
    uint32_t tpg;
    int32_t vec;
    uint32_t t;
    size_t g0, g1;
  };
  const row rows[] = {
      {1024, 4, 4096, 256, 1},                                 // N <= T: one group of N
      {4096, 1, 4096, 4096, 1},                                // N == T
      {1048576, 4, 4096, 4096, 64},                            // N > T
      {1048576, 16, 256, 256, 256}, {3000, 1, 1024, 1024, 2},  // N mod T left out
      {131072, 8, 100, 100, 163},
  };
  for (const row& r : rows) {
    size_t g[2] = {0, 0}, l[2] = {0, 0};
    launch_work_sizes(r.tpg, r.vec, r.t, g, l);
    EXPECT_EQ(g[0], r.g0) << r.tpg << "/" << r.vec << " T=" << r.t;
    EXPECT_EQ(g[1], r.g1) << r.tpg << "/" << r.vec << " T=" << r.t;
    EXPECT_EQ(l[0], r.g0);
    EXPECT_EQ(l[1], 1u);
  }
}

// The limit is the product of the nonzero sizes among the first min(dims, 5) entries, held at the
// cap. 4096^3 is 2^36, which is why the product has to be bounded before it is narrowed to 32
// bits.
TEST(MaxThreadsPerGrid, ProductRuleAndCap) {
  struct row {
    std::vector<uint32_t> sizes;
    uint32_t dims;
    uint32_t want;
  };
  const row rows[] = {
      {{256, 256, 256}, 3, 16777216},
      {{1024, 0, 1}, 3, 1024},                            // zero entries skipped
      {{1024, 64, 1}, 2, 65536},                          // only the reported dimensions
      {{2, 2, 2, 2, 2, 2, 2}, 7, 32},                     // at most five sizes
      {{4096, 4096, 4096}, 3, MAX_THREADS_PER_GRID_CAP},  // would wrap to 0 in 32 bits
      {{65536, 65536, 2}, 3, MAX_THREADS_PER_GRID_CAP},
      {{MAX_THREADS_PER_GRID_CAP, 1, 1}, 3, MAX_THREADS_PER_GRID_CAP},
      {{512}, 1, 512},
  };
  for (const row& r : rows) {
    uint32_t s[10] = {0};
    for (size_t j = 0; j < r.sizes.size(); j++) s[j] = r.sizes[j];
    EXPECT_EQ(derive_max_threads_per_grid(s, r.dims), r.want) << r.sizes[0] << " dims " << r.dims;
  }
  EXPECT_EQ(saturate_size(4096), 4096u);
  // 2^40 cut to 32 bits would be 0, so a large size has to be limited before the conversion.
  EXPECT_EQ(saturate_size(static_cast<size_t>(1) << 40), MAX_THREADS_PER_GRID_CAP);
  EXPECT_GT(static_cast<int32_t>(MAX_THREADS_PER_GRID_CAP), 0);  // printed with %d
}

// Each field of a variant adds its one option; the program's variant follows
// its settings (GPUType 6 builds without -O3) and the device type.
TEST(BuildOptions, EveryFieldAddsItsOption) {
  // Whole strings are compared, so the order and spacing of the options count as well as their
  // presence. A default variant has vectors of 4, optimization on and the CPU shape, which adds no
  // option of its own.
  kernel_variant v;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DCLASS_STEP=4620");
  v.vector_size = 16;
  v.optimize = false;
  v.werror = true;
  v.shape = kernel_shape::gpu;
  v.small_exp = true;
  v.gpu_sieve = true;
  v.test_residues = true;
  v.test_chains = true;
  v.residue = factor_residue::minus_one;
  EXPECT_EQ(build_options(v),
            "-I. -DVECTOR_SIZE=16 -Werror -DGPU_SHAPE -DSMALL_EXP -DCL_GPU_SIEVE -DKORVIX_TEST_RESIDUES "
            "-DKORVIX_TEST_CHAINS -DFACTOR_IS_MINUS_ONE -DCLASS_STEP=4620");
  // Starting again from the defaults isolates the shape: the two vendor shapes add their own
  // option on top of GPU_SHAPE rather than in place of it.
  v = kernel_variant();
  v.shape = kernel_shape::nvidia;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DNVIDIA_SHAPE -DCLASS_STEP=4620");
  v.shape = kernel_shape::amd;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DAMD_SHAPE -DCLASS_STEP=4620");

  struct row {
    int32_t gpu_type, sieve, small;
    cl_device_type type;
    const char* detected;
    const char* shape;
    const char* want;
  };
  // The last input is the shape setting, which outranks the device: a GPU detected as "nvidia" but
  // set to "cpu" gets no shape option, and a CPU set to "gpu" gets GPU_SHAPE.
  const row rows[] = {
      {0, 0, 0, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DCLASS_STEP=4620"},
      {0, 1, 0, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
      {3, 0, 1, CL_DEVICE_TYPE_GPU, "gpu", nullptr,
       "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DSMALL_EXP -DCLASS_STEP=4620"},
      {3, 0, 0, CL_DEVICE_TYPE_GPU, "nvidia", nullptr,
       "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DNVIDIA_SHAPE -DCLASS_STEP=4620"},
      {3, 0, 0, CL_DEVICE_TYPE_GPU, "amd", nullptr,
       "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DAMD_SHAPE -DCLASS_STEP=4620"},
      {4, 1, 1, CL_DEVICE_TYPE_GPU, "nvidia", "cpu",
       "-I. -DVECTOR_SIZE=4 -O3 -DSMALL_EXP -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
      {6, 0, 0, CL_DEVICE_TYPE_CPU, "cpu", "gpu", "-I. -DVECTOR_SIZE=4 -DGPU_SHAPE -DCLASS_STEP=4620"},
      {6, 1, 1, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -DSMALL_EXP -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
  };
  for (const row& r : rows)
    EXPECT_EQ(build_options(program_variant(4, r.gpu_type, r.sieve, r.small, r.type, r.detected, r.shape)), r.want)
        << r.gpu_type;
}

// The spaces around the token stay, hence the trailing or doubled space in the results. A match
// must be a whole word: -O31 and -DX=-O3x merely contain the text and are kept.
TEST(BuildOptions, WithoutO3TakesOutOnlyTheToken) {
  EXPECT_EQ(build_options_without_o3("-I. -DVECTOR_SIZE=4 -O3"), "-I. -DVECTOR_SIZE=4 ");
  EXPECT_EQ(build_options_without_o3("-I. -DVECTOR_SIZE=4 -O3 -DSMALL_EXP"), "-I. -DVECTOR_SIZE=4  -DSMALL_EXP");
  EXPECT_EQ(build_options_without_o3("-Werror -O3 -I."), "-Werror  -I.");
  EXPECT_EQ(build_options_without_o3("-O3"), "");
  EXPECT_EQ(build_options_without_o3("-DX=-O3x -O31"), "-DX=-O3x -O31");
}

}  // namespace

// Every entry of a block must be covered by some work item's lanes.
TEST(LaunchWorkSizes, LaunchableBlockIsFullyCovered) {
  struct row {
    uint32_t tpg;
    int32_t vec;
    uint32_t t;
    uint32_t want;
  };
  // The count is rounded down to whole groups of whole vectors: 3000 with T = 1024 becomes 2 *
  // 1024, and 1000 in vectors of 16 becomes 62 * 16 = 992. The result can also exceed the request,
  // as 10 entries become one full vector of 16.
  const row rows[] = {
      {1048576, 4, 4096, 1048576},  // powers of two unchanged
      {131072, 16, 4096, 131072},  {3000, 1, 1024, 2048},
      {131072, 8, 100, 130400},    {1000, 16, 4096, 992},  // N <= T: only whole vectors
      {10, 16, 4096, 16},                                  // never empty
  };
  for (const row& r : rows) {
    const uint32_t got = launchable_threads_per_grid(r.tpg, r.vec, r.t);
    EXPECT_EQ(got, r.want) << r.tpg << "/" << r.vec << " T=" << r.t;
    size_t g[2], l[2];
    launch_work_sizes(got, r.vec, r.t, g, l);
    // Feeding the rounded count back must leave no remainder, or the entries at the end of the
    // block would have no work item.
    EXPECT_EQ(g[0] * g[1] * static_cast<size_t>(r.vec), got);
  }
}

TEST(LaunchWorkSizes, CpuDevicesUseSmallGroups) {
  EXPECT_EQ(launch_group_limit(GPU_CPU, 4096), CPU_GROUP_LIMIT);
  EXPECT_EQ(launch_group_limit(GPU_CPU, 64), 64u);
  EXPECT_EQ(launch_group_limit(GPU_NVIDIA, 1024), 1024u);
  EXPECT_EQ(launch_group_limit(GPU_GCN, 4096), 4096u);
}

namespace {
using u128 = unsigned __int128;

// The fourth word is left out because it is not part of the number: in k_base it can carry a tag,
// and in f_base and f_step it holds the bits of a float.
u128 k_of(const factor_args& a) {
  return static_cast<u128>(a.k_base.s[0]) | (static_cast<u128>(a.k_base.s[1]) << 32) |
         (static_cast<u128>(a.k_base.s[2]) << 64);
}
u128 limbs(const cl_uint4& v) {
  return static_cast<u128>(v.s[0]) | (static_cast<u128>(v.s[1]) << 32) | (static_cast<u128>(v.s[2]) << 64);
}
float as_float(uint32_t bits) {
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
// k whose f = 2 k p + 1 is the first above 2^bits (or the last below it)
uint64_t k_near(uint64_t p, int bits, bool above) {
  // For p = 3 and bits = 6 the last k below is (64 - 2) / 6 = 10 with f = 61, and the first above
  // is 64 / 6 + 1 = 11 with f = 67.
  const u128 t = u128{1} << bits;
  return static_cast<uint64_t>(above ? t / (2 * p) + 1 : (t - 2) / (2 * p));
}
}  // namespace

// The family of a launch holds its smallest and its largest f: a launch whose
// largest candidate passes a family's bound runs in the next one, and one
// with lanes outside the three-limb bounds (f = 1, f >= 2^92) checks each
// lane. The set-up's shift lands exactly on 2^(V + R) from a start below
// every f, in steps the shape's estimate allows; the floats are within half
// an ulp.
TEST(LaunchPlan, FamilyFromTheLaunchsBoundsAndAnExactShift) {
  struct row {
    const char* what;
    uint64_t p;
    uint64_t k;
    uint32_t n_max;
    uint32_t family;
  };
  const uint64_t p = 130000001;
  const uint32_t n = 1000;
  // Entry n has k = k_base + 4620 * n, so subtracting 4620 * n_max puts the last entry on the
  // final k below the bound, and adding 4620 back pushes just that entry past it. The 63-bit
  // exponent is 2^63 - 25: its f starts at 2^64 - 49 but reaches about 2^77.8 at k = 13861, so the
  // largest f decides.
  const row rows[] = {
      {"below 2^60", p, k_near(p, 60, false) - 4620ull * n, n, LAUNCH_60},
      {"the last entry passes 2^60", p, k_near(p, 60, false) - 4620ull * n + 4620, n, LAUNCH_64},
      {"below 2^64", p, k_near(p, 64, false) - 4620ull * n, n, LAUNCH_64},
      {"the last entry passes 2^64", p, k_near(p, 64, false) - 4620ull * n + 4620, n, LAUNCH_96},
      {"below 2^92", 4294967291u, k_near(4294967291u, 92, false) - 4620ull * n, n, LAUNCH_96},
      {"the last entry passes 2^92", 4294967291u, k_near(4294967291u, 92, false) - 4620ull * n + 4620, n,
       LAUNCH_96_CHECKED},
      {"k_base 0: a lane of f = 1", p, 0, n, LAUNCH_96_CHECKED},
      {"f = 7: one bit a trip", 3, 1, 0, LAUNCH_60},
      {"a 63-bit exponent", 0x7fffffffffffffe7ull, 1, 3, LAUNCH_96},
  };
  for (kernel_shape shape : {kernel_shape::cpu, kernel_shape::gpu, kernel_shape::nvidia, kernel_shape::amd}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + ", " + shape_name(shape));
      factor_args a;
      a.exp = r.p;
      a.k_base = encode_k_base(r.k);
      plan_launch(&a, shape, r.n_max, 77);
      ASSERT_EQ(a.plan.s[PLAN_FAMILY], r.family);
      EXPECT_EQ(a.plan.s[PLAN_CHECK], 77u);
      const u128 f_min = 2 * k_of(a) * r.p + 1;
      const u128 step = u128{2 * 4620} * r.p;
      EXPECT_EQ(limbs(a.f_step), step);
      if (r.family != LAUNCH_96_CHECKED) {
        EXPECT_EQ(limbs(a.f_base), f_min);
        // Two full limbs plus 28 bits make 92, so this is the f < 2^92 bound seen from the top
        // limb.
        EXPECT_EQ(a.f_base.s[2] >> 28, 0u);
      }
      for (const auto& [exact, bits] : {std::pair<u128, uint32_t>{f_min, a.f_base.s[3]}, {step, a.f_step.s[3]}}) {
        const long double x = static_cast<long double>(exact), y = as_float(bits);
        EXPECT_LE(std::fabs(y - x), x * 0x1p-24L);
      }
      // V = the top five bits, the loop word the others above a stop bit
      const int len = 64 - __builtin_clzll(r.p);
      // For p = 130000001, which has 27 bits, s is 22 and V is 30. The left shift by 63 - s drops
      // those top five bits, leaving the other 22 at the head of the word with the stop bit behind
      // them. An exponent of five bits or fewer leaves just the stop bit.
      const int s = len > 5 ? len - 5 : 0;
      EXPECT_EQ(a.loop_word, ((r.p << 1) | 1) << (63 - s));
      // R is 96 for the three-limb families and 64 for the others. The comparison relies on the
      // numeric order of the family constants, so renumbering them changes what is expected here.
      const bool three = r.family <= LAUNCH_96;
      const u128 start = static_cast<u128>(a.plan.s[PLAN_START]) | (u128{a.plan.s[PLAN_START + 1]} << 32) |
                         (u128{a.plan.s[PLAN_START + 2]} << 64);
      ASSERT_NE(start, 0u);
      ASSERT_EQ(start & (start - 1), 0u) << "a power of two";
      uint32_t b = 0;
      while ((u128{1} << (b + 1)) <= start) b++;
      // At k = 0 the smallest f is 1, and no power of two is below it, so that row is exempt.
      if (r.family != LAUNCH_96_CHECKED || r.k != 0) {
        EXPECT_LT(start, f_min);
      }
      const uint32_t trips = a.plan.s[PLAN_TRIPS], sh = a.plan.s[PLAN_SHIFT];
      // With V = 30 and R = 64 the target is 2^94, which a start of 2^56 would reach in two trips
      // of 19 bits. An inexact sum would leave the residue off by a power of two.
      EXPECT_EQ(b + trips * sh, (r.p >> s) + (three ? 96 : 64));
      const uint32_t longest = shape == kernel_shape::cpu ? (three ? 32 : 40) : (three ? 18 : 19);
      EXPECT_GE(sh, 1u);
      EXPECT_LE(sh, longest);
      // The scale is 2^sh lowered by one part in 2^20. Both factors are exact in a float, so
      // equality can be tested.
      EXPECT_EQ(as_float(a.plan.s[PLAN_SCALE]), std::ldexp(1.0f - 0x1p-20f, static_cast<int>(sh)));
    }
  }
}

// A launch checks one entry only when it has a tag, and the entry moves with
// the tag and k_base.
TEST(LaunchPlan, CheckedEntryOnlyWithATag) {
  // A freshly encoded k_base has a zero fourth word, which counts as no tag.
  cl_uint4 kb = encode_k_base(123456789);
  EXPECT_EQ(check_entry(kb, 4096), NO_CHECK_ENTRY);
  std::set<uint32_t> seen;
  for (uint32_t tag = 1; tag <= 64; tag++) {
    kb.s[3] = tag;
    const uint32_t e = check_entry(kb, 4096);
    EXPECT_LT(e, 4096u);
    seen.insert(e);
  }
  // Different tags may share an entry, so the test asks for more than half of the 64 to differ
  // rather than all of them.
  EXPECT_GT(seen.size(), 32u);
}
