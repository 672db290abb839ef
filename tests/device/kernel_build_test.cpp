// The assembled kernel file builds warning-free on the OpenCL device with
// every option combination the program can pass, and each build holds the
// kernels the program creates.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opencl/kernel_shape.hpp"
#include "support/cl_harness.hpp"

namespace {

const char* const kAlways[] = {"mod_128_64_k",        "korvix_cl_barrett79_ns", "korvix_cl_71",
                               "korvix_cl_63",        "korvix_cl_barrett72",    "korvix_cl_barrett79",
                               "korvix_cl_barrett92", "barrett15_60",           "barrett15_75"};
const char* const kSieve[] = {"korvix_cl_sieve_init", "korvix_cl_sieve"};

std::string options(int v, bool gpu_sieve, bool small_exp) {
  std::string o = "-I. -DBARRETT_VECTOR_SIZE=" + std::to_string(v) + " -DVECTOR_SIZE=" + std::to_string(v) + " ";
  if (gpu_sieve) o += " -DCL_GPU_SIEVE";
  if (small_exp) o += " -DSMALL_EXP";
  return o + " -Werror" + kernel_shape_options(clh::shared_device().id);
}

bool has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

TEST(KernelBuild, EveryOptionCombinationBuildsWithAllKernels) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  const std::string src = clh::read_text(KORVIX_KERNEL_FILE);
  ASSERT_FALSE(src.empty());
  for (int v : {1, 2, 4, 8, 16})
    for (bool gpu_sieve : {false, true})
      for (bool small_exp : {false, true}) {
        std::string o = options(v, gpu_sieve, small_exp);
        SCOPED_TRACE(o);
        clh::program p(dev, src, o);
        ASSERT_EQ(p.status, CL_SUCCESS) << p.log;
        // -Werror turns warnings into failures; PoCL may still print notes
        EXPECT_EQ(p.log.find("warning"), std::string::npos) << p.log;
        std::vector<std::string> names = p.kernel_names();
        for (const char* n : kAlways) EXPECT_TRUE(has(names, n)) << n;
        for (const char* n : kSieve) EXPECT_EQ(has(names, n), gpu_sieve) << n;
        for (const std::string& n : names)
          EXPECT_NE(n.rfind("test_", 0), 0u) << "test entry point in a real build: " << n;
      }
}

// "-O3" is no standard build option: a driver may refuse it, but only as an
// invalid option, never as a failed compilation.
TEST(KernelBuild, OptimizeOptionIsAcceptedOrRefusedAsInvalid) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program p(dev, clh::read_text(KORVIX_KERNEL_FILE), "-Werror -O3 -I. -DBARRETT_VECTOR_SIZE=4 -DVECTOR_SIZE=4");
  EXPECT_TRUE(p.status == CL_SUCCESS || p.status == CL_INVALID_BUILD_OPTIONS) << p.status << "\n" << p.log;
}

// The residue twins exist only in test builds, one per launchable kernel.
TEST(KernelBuild, TestBuildAddsResidueTwins) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program p(dev, clh::read_text(KORVIX_KERNEL_FILE),
                 "-I. -DBARRETT_VECTOR_SIZE=8 -DVECTOR_SIZE=8 -DKORVIX_TEST_RESIDUES -Werror");
  ASSERT_EQ(p.status, CL_SUCCESS) << p.log;
  std::vector<std::string> names = p.kernel_names();
  for (const char* n : kAlways) {
    if (std::string(n) == "mod_128_64_k") continue;
    EXPECT_TRUE(has(names, std::string("test_") + n)) << n;
  }
}

}  // namespace
