// Runs -st or -st2 with the fastest settings and checks every test passed.
#pragma once
#include <string>

namespace testutil {

// Row stride for machines with few cores (1 = every row); prints its choice.
int selftest_stride_for_this_machine();

// Runs korvix -d 11 <option> with the given settings file and expects
// "selftest PASSED!" with exactly the tf calls the table gives for `rows`
// rows at the stride above.
// small_machine_factor widens the stride further where the machine already
// tests only every n-th row (fewer than 6 cores), for a repeat of the table
// through another path that would otherwise double the time there.
void check_full_selftest(const std::string& option, int rows, const std::string& settings = "VectorSize=16\n",
                         int small_machine_factor = 1);

}  // namespace testutil
