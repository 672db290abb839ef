// Host-side encodings of the kernel arguments and the derived launch limits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/gpu_types.hpp"
#include "opencl/device.hpp"
#include "opencl/launch.hpp"

namespace {

// v is the exponent shifted right as far as it can go without falling below the second argument.
// 1000003 >> 13 is 122, while >> 14 would give 61, below 70; for 24 the result is >> 15 = 30, as
// >> 16 gives 15.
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

TEST(ExpPreinit, SplitsTheExponentAndStaysInRange) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; i++) {
    uint32_t exp = 1025 + static_cast<uint32_t>(rng() % (0xffffffffull - 1025));
    // Even i counts down from 2^32 - 1, a value the random draw never reaches; odd i gives 1026 up
    // to 1064.
    if (i < 40) exp = i % 2 ? 1025 + i : 0xffffffffu - i;  // both ends of the range
    int32_t bit_max = 2 + static_cast<int32_t>(rng() % 95);
    int32_t shift = -1;
    uint32_t v = 0;
    exp_preinit(exp, bit_max, &shift, &v);
    // This comes first because shifting by a negative count, as the mask would, is undefined.
    ASSERT_GE(shift, 0) << exp << " " << bit_max;
    uint64_t mask = (uint64_t{1} << shift) - 1;
    // v holds the top bits and the low shift bits are what remains: 1000003 = 122 * 2^13 + 579.
    ASSERT_EQ(uint64_t{exp}, (uint64_t{v} << shift) + (exp & mask)) << exp << " " << bit_max;
    ASSERT_GE(static_cast<int32_t>(v), bit_max) << exp << " " << bit_max;
    // The two bounds together admit exactly one shift: one more halving takes v below bit_max, one
    // fewer leaves it at 2 * bit_max or above.
    ASSERT_LE(static_cast<int32_t>(v), 2 * bit_max - 1) << exp << " " << bit_max;
  }
}

TEST(PreinitEncoding, PowerOfTwoLandsInOneWord) {
  uint32_t w8[8], w6[6];
  // Word and bit follow from dividing by the word width: 122 = 3 * 32 + 26 sets bit 26 of word 3,
  // and with 24-bit words 122 = 5 * 24 + 2 sets bit 2 of word 5.
  ASSERT_EQ(encode_preinit32(122, w6), 0);
  EXPECT_EQ(std::vector<uint32_t>(w6, w6 + 6), (std::vector<uint32_t>{0, 0, 0, 1u << 26, 0, 0}));
  ASSERT_EQ(encode_preinit24(122, w6), 0);
  EXPECT_EQ(std::vector<uint32_t>(w6, w6 + 6), (std::vector<uint32_t>{0, 0, 0, 0, 0, 4}));
  // The eight 15-bit words start at 2^30 instead of 2^0: 122 - 30 = 6 * 15 + 2 sets bit 2 of word
  // 6. The encodable powers thus run from 30, bit 0 of word 0, to 149, bit 14 of word 7.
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
  // 29 lies below the first 15-bit word; 150, 144 and 192 are each one past the top bit of the
  // last word.
  for (refused r : {refused{15, 29}, refused{15, 150}, refused{24, 144}, refused{32, 192}}) {
    uint32_t w[8];
    // The pattern makes two things visible: a refusal has to overwrite the words with zeros, and
    // the six-word encoders have to leave word 6 alone.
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

TEST(KBaseEncoding, FourLimbsLeastSignificantFirst) {
  for (uint64_t k : {uint64_t{0}, (uint64_t{1} << 60) + 5, ~uint64_t{0}, uint64_t{0x123456789abcdefull}}) {
    // Only the two low limbs carry k: 2^60 + 5 splits into 5 and 2^28.
    const cl_uint4 kb = encode_k_base(k);
    EXPECT_EQ(kb.s[0], static_cast<uint32_t>(k)) << k;
    EXPECT_EQ(kb.s[1], static_cast<uint32_t>(k >> 32)) << k;
    EXPECT_EQ(kb.s[2], 0u) << k;
    EXPECT_EQ(kb.s[3], 0u) << k;
  }
}

TEST(LaunchWorkSizes, GroupsOfAtMostT) {
  struct row {
    uint32_t tpg;
    int32_t vec;
    uint32_t t;
    size_t g0, g1;
  };
  // N is tpg / vec, the number of work items. 131072 / 8 = 16384 items in groups of 100 make 163
  // full groups and leave 84 items out.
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
    // The local size equals the global size in the first dimension, so g[1] is the number of
    // groups.
    EXPECT_EQ(l[0], r.g0);
    EXPECT_EQ(l[1], 1u);
  }
}

TEST(MaxThreadsPerGrid, ProductRuleAndCap) {
  struct row {
    std::vector<uint32_t> sizes;
    uint32_t dims;
    uint32_t want;
  };
  // The product stops at the cap instead of wrapping, as for 4096^3 = 2^36. Of the seven twos only
  // five count, giving 2^5 = 32.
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
  EXPECT_EQ(saturate_size(static_cast<size_t>(1) << 40), MAX_THREADS_PER_GRID_CAP);
  EXPECT_GT(static_cast<int32_t>(MAX_THREADS_PER_GRID_CAP), 0);  // printed with %d
}

// Each field of a variant adds its one option; the program's variant follows
// its settings (GPUType 6 builds without -O3) and the device type.
TEST(BuildOptions, EveryFieldAddsItsOption) {
  kernel_variant v;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DCLASS_STEP=4620");
  // Every field now leaves its default. The string is compared whole, so the order of the options
  // is fixed too, and -O3 is absent because optimize is false.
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
  v = kernel_variant();
  v.shape = kernel_shape::nvidia;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DNVIDIA_SHAPE -DCLASS_STEP=4620");
  v.shape = kernel_shape::amd;
  EXPECT_EQ(build_options(v), "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DAMD_SHAPE -DCLASS_STEP=4620");

  struct row {
    int32_t gpu_type, sieve, small;
    cl_device_type type;
    const char* detected;
    // Null lets the detected name decide. A name given here overrides it: an nvidia device with
    // "cpu" gets neither shape option.
    const char* shape;
    const char* want;
  };
  const row rows[] = {
      {0, 0, 0, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DCLASS_STEP=4620"},
      {0, 1, 0, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
      {3, 0, 1, CL_DEVICE_TYPE_GPU, "gpu", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DSMALL_EXP -DCLASS_STEP=4620"},
      {3, 0, 0, CL_DEVICE_TYPE_GPU, "nvidia", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DNVIDIA_SHAPE -DCLASS_STEP=4620"},
      {3, 0, 0, CL_DEVICE_TYPE_GPU, "amd", nullptr, "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE -DAMD_SHAPE -DCLASS_STEP=4620"},
      {4, 1, 1, CL_DEVICE_TYPE_GPU, "nvidia", "cpu", "-I. -DVECTOR_SIZE=4 -O3 -DSMALL_EXP -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
      {6, 0, 0, CL_DEVICE_TYPE_CPU, "cpu", "gpu", "-I. -DVECTOR_SIZE=4 -DGPU_SHAPE -DCLASS_STEP=4620"},
      {6, 1, 1, CL_DEVICE_TYPE_CPU, "cpu", nullptr, "-I. -DVECTOR_SIZE=4 -DSMALL_EXP -DCL_GPU_SIEVE -DCLASS_STEP=4620"},
  };
  for (const row& r : rows)
    EXPECT_EQ(build_options(program_variant(4, r.gpu_type, r.sieve, r.small, r.type, r.detected, r.shape)), r.want)
        << r.gpu_type;
}

// The blanks on both sides of the removed word stay, so two can stand in a row. Longer words such
// as -O3x and -O31 do not match.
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
  // The entries that whole groups of whole vectors can cover: 131072 / 8 items make 163 groups of
  // 100, and 163 * 100 * 8 = 130400. For 10 entries in vectors of 16 the item count would be 0 and
  // is raised to one, giving 16.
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
    // A size that has been rounded once must pass through launch_work_sizes without losing any
    // more entries.
    EXPECT_EQ(g[0] * g[1] * static_cast<size_t>(r.vec), got);
  }
}

TEST(LaunchWorkSizes, CpuDevicesUseSmallGroups) {
  // A CPU gets the smaller of its own limit and CPU_GROUP_LIMIT, so 64 passes unchanged; the two
  // GPU types here keep the limit they came with.
  EXPECT_EQ(launch_group_limit(GPU_CPU, 4096), CPU_GROUP_LIMIT);
  EXPECT_EQ(launch_group_limit(GPU_CPU, 64), 64u);
  EXPECT_EQ(launch_group_limit(GPU_NVIDIA, 1024), 1024u);
  EXPECT_EQ(launch_group_limit(GPU_GCN, 4096), 4096u);
}
