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

TEST(Startup, InterruptDuringTheSelftestStopsBeforeTheFirstAssignment) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), "GridSize=0\n");
  live_run run(dir.path(), {"-d", "11", "-tf", "66362159", "60", "61"});
  // The self-test has its handler in place once it shows its first case.
  ASSERT_TRUE(run.wait_for("testcase 1/19")) << run.out();
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.out();
  expect_in_order(run.out(), {"\nkorvix will exit once the current test is finished.\n",
                              "selftest INTERRUPTED: ", "got assignment: exp=66362159 bit_min=60 bit_max=61\n"});
  EXPECT_FALSE(has(run.out(), "selftest PASSED!"));
  EXPECT_FALSE(has(run.out(), "Starting trial factoring"));
}
