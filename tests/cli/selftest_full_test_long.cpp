// -st2 through the real binary: all 2600 known factors. Runs only when
// KORVIX_ST2=1 is set (it takes about twice as long as -st).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/selftest_run.hpp"

namespace {

TEST(SelftestFull, AllTestsPass) {
  const char* on = std::getenv("KORVIX_ST2");
  if (on == nullptr || std::string(on) != "1") GTEST_SKIP() << "-st2 runs only with KORVIX_ST2=1";
  testutil::check_full_selftest("-st2", 2600);
}

}  // namespace
