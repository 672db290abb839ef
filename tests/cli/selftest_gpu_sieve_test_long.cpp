// -st (and -st2 on request) through the real binary with the device sieve on:
// every kernel family's fed kernel finds the known factors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/selftest_run.hpp"

namespace {

const char* const SETTINGS = "VectorSize=16\nGPUSieve=1\n";

TEST(SelftestGpuSieve, HalfTablePasses) {
  // The host-fed -st covers every row's kernels; on small machines this
  // device-fed repeat takes every other of its rows.
  testutil::check_full_selftest("-st", 1559, SETTINGS, 2);
}

TEST(SelftestGpuSieve, FullTablePasses) {
  const char* on = std::getenv("KORVIX_ST2");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "-st2 runs only with KORVIX_ST2=1";
  testutil::check_full_selftest("-st2", 2600, SETTINGS);
}

}  // namespace
