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

const char* const kAlways[] = {"mod_128_64_k",      "korvix_tf",       "korvix_tf_gs",
                               "korvix_gs_prepare", "korvix_gs_start", "korvix_gs_sieve"};

std::string options(int v, bool gpu_sieve, bool small_exp, bool residues = false) {
  kernel_variant k;
  k.vector_size = v;
  k.gpu_sieve = gpu_sieve;
  k.small_exp = small_exp;
  k.test_residues = residues;
  k.optimize = false;
  k.werror = true;
  k.shape = device_shape(clh::shared_device().id);
  return build_options(k);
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
        for (const std::string& n : names)
          EXPECT_NE(n.rfind("test_", 0), 0u) << "test entry point in a real build: " << n;
      }
}

// "-O3" is no standard build option: a driver may refuse it, but only as an
// invalid option, never as a failed compilation.
TEST(KernelBuild, OptimizeOptionIsAcceptedOrRefusedAsInvalid) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program p(dev, clh::read_text(KORVIX_KERNEL_FILE), build_options([] {
                   kernel_variant v;
                   v.werror = true;
                   return v;
                 }()));
  EXPECT_TRUE(p.status == CL_SUCCESS || p.status == CL_INVALID_BUILD_OPTIONS) << p.status << "\n" << p.log;
}

// The residue twins exist only in test builds, one per factoring kernel.
TEST(KernelBuild, TestBuildAddsResidueTwins) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program p(dev, clh::read_text(KORVIX_KERNEL_FILE), options(8, false, false, true));
  ASSERT_EQ(p.status, CL_SUCCESS) << p.log;
  std::vector<std::string> names = p.kernel_names();
  for (const char* n : {"korvix_tf", "korvix_tf_gs"}) EXPECT_TRUE(has(names, std::string("test_") + n)) << n;
}

}  // namespace
