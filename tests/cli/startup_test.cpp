#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/live_run.hpp"
#include "support/test_util.hpp"

using testutil::run_korvix;

using testutil::expect_in_order;
using testutil::has;
using testutil::live_run;

TEST(Startup, FailedOpenClStartExitsTwo) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), "NumStreams=5\n");
  auto r = run_korvix(dir.path(), "-d 91 -tf 66362159 60 61");
  EXPECT_EQ(r.exit_code, 2);
  expect_in_order(r.out,
                  {"korvix 0.12-Win (64bit build)\n\n", "\nRuntime options\n", "  NumStreams                5\n",
                   "Compiletime options\n  SIEVE_SIZE_LIMIT          36kiB\n  SIEVE_SIZE                289731bits\n"
                   "  SIEVE_SPLIT               250\n  MORE_CLASSES              enabled\n",
                   "init_CL(5, 91) failed\n"});
  EXPECT_FALSE(has(r.out, "OpenCL device info"));
}

TEST(Startup, TfAssignmentRunsWithoutTheWorkFile) {
  testutil::temp_dir dir;
  const std::string work = "Factor=4294967291,61,62\n";
  testutil::write_file(dir.file("worktodo.txt"), work);
  auto r = run_korvix(dir.path(), "-d 11 -tf 4294967291 60 61");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_in_order(
      r.out, {"korvix 0.12-Win (64bit build)\n\n", "\nRuntime options\n  Inifile                   korvix.ini\n",
              "Compiletime options\n", "\nOpenCL device info\n  name                      ",
              "  clock rate                ", "\nAutomatic parameters\n  threads per grid          ",
              "  optimizing kernels for    CPU\n\n", "running a simple selftest ...\n", "selftest PASSED!\n",
              "got assignment: exp=4294967291 bit_min=60 bit_max=61\n", "no factor for M4294967291 from 2^60 to 2^61"});
  EXPECT_FALSE(has(r.out, "get_next_assignment"));
  EXPECT_EQ(testutil::read_file(dir.file("worktodo.txt")), work);
  EXPECT_TRUE(has(testutil::read_file(dir.file("results.txt")), "no factor for M4294967291 from 2^60 to 2^61"));
}

TEST(Startup, InterruptDuringTheSelftestStopsBeforeTheFirstAssignment) {
  testutil::temp_dir dir;
  live_run run(dir.path(), {"-d", "11", "-tf", "66362159", "60", "61"});
  // The self-test has its handler in place once it shows its first case.
  ASSERT_TRUE(run.wait_for("testcase 1/19")) << run.out();
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.out();
  expect_in_order(run.out(), {"\nkorvix will exit once the current test is finished.\n", "selftest PASSED!",
                              "got assignment: exp=66362159 bit_min=60 bit_max=61\n"});
  EXPECT_FALSE(has(run.out(), "Starting trial factoring"));
}
