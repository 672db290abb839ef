#include "support/selftest_run.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/selftest.hpp"
#include "support/test_util.hpp"

namespace testutil {

int selftest_stride_for_this_machine() {
  // The device is the CPU, so -st takes longer with fewer cores: 6 to 13
  // minutes on 15 shared cores, up to about 33 on 2. With fewer than 6 cores
  // test every ceil(6 / cores)-th row (2 cores: every 3rd, at most about 11
  // minutes).
  // KORVIX_SELFTEST_STRIDE set by the caller wins.
  const char* given = std::getenv("KORVIX_SELFTEST_STRIDE");
  if (given != nullptr && *given != '\0') return std::atoi(given) > 0 ? std::atoi(given) : 1;
  // Cores this process may use, as nproc counts them.
  cpu_set_t set;
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  cores = std::max(1L, cores);
  return cores >= 6 ? 1 : static_cast<int>((6 + cores - 1) / cores);
}

void check_full_selftest(const std::string& option, int rows, const std::string& settings, int small_machine_factor) {
  int stride = selftest_stride_for_this_machine();
  if (stride > 1 && std::getenv("KORVIX_SELFTEST_STRIDE") == nullptr) stride *= small_machine_factor;
  // The table rows, then the wide rows and those of (2^p + 1)/3.
  const int form = option == "-st2" ? MODE_SELFTEST_FULL : MODE_SELFTEST_HALF;
  rows += SELFTEST_WIDE_ROWS + SELFTEST_WAGSTAFF_ROWS;
  EXPECT_EQ(rows, selftest_row_count(form));
  int calls = 0, tested_rows = 0;
  for (int i = 0; i < rows; i += stride) {
    int32_t kernels[SELFTEST_MAX_KERNELS];
    calls += selftest_kernels(selftest_row(form, i).bit_level, kernels);
    tested_rows++;
  }
  std::printf("running korvix -d 11 %s: %d of %d rows (stride %d), %d tf calls\n", option.c_str(), tested_rows, rows,
              stride, calls);
  std::fflush(stdout);
  ::testing::Test::RecordProperty("stride", stride);
  ::testing::Test::RecordProperty("tf_calls", calls);

  temp_dir d;
  write_file(d.file("korvix.ini"), settings);
  setenv("KORVIX_SELFTEST_STRIDE", std::to_string(stride).c_str(), 1);
  const run_result r = run_korvix(d.path(), "-d 11 " + option);
  unsetenv("KORVIX_SELFTEST_STRIDE");

  const std::string stats = "Selftest statistics                          \n  number of tests           " +
                            std::to_string(calls) + "\n  successful tests          " + std::to_string(calls) +
                            "\n\nselftest PASSED!\n\n";
  EXPECT_EQ(r.exit_code, 0);
  const bool passed = r.out.find(stats) != std::string::npos;
  EXPECT_TRUE(passed) << "expected:\n" << stats;
  const int last = ((rows - 1) / stride) * stride + 1;
  EXPECT_NE(r.out.find("########## testcase " + std::to_string(last) + "/" + std::to_string(rows) + " ##########\n"),
            std::string::npos);
  if (stride > 1) {
    EXPECT_NE(r.out.find("KORVIX_SELFTEST_STRIDE=" + std::to_string(stride)), std::string::npos)
        << "the program must say it skips rows";
  }
  if (!passed || r.exit_code != 0) {
    // The failing tests' reports, not the whole log.
    size_t pos = 0;
    int shown = 0;
    while ((pos = r.out.find("ERROR", pos)) != std::string::npos && shown++ < 40) {
      const size_t end = r.out.find("########## testcase", pos);
      ADD_FAILURE() << r.out.substr(pos, std::min<size_t>(end - pos, 600));
      pos = end == std::string::npos ? r.out.size() : end;
    }
    const size_t s = r.out.rfind("Selftest statistics");
    if (s != std::string::npos) ADD_FAILURE() << r.out.substr(s);
    ADD_FAILURE() << r.err.substr(0, 4000);
  }
}

}  // namespace testutil
