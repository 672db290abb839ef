// -st through the real binary: every kernel against the first 1559 known factors.
#include <gtest/gtest.h>

#include "support/selftest_run.hpp"

namespace {

TEST(SelftestHalf, AllTestsPass) {
  testutil::check_full_selftest("-st", 1559);
}

}  // namespace
