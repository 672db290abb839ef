/*
 * Runs the korvix program as a child process in a fresh temporary folder and judges it by its exit
 * code, its printed text and the files it leaves behind. Runs that end by themselves go through
 * run_korvix, which hands back the finished output. The interrupt test uses live_run instead,
 * because it has to wait for a given piece of output before it sends a signal. Work files and
 * settings must be written before the start, and the result files are read once the run has ended.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/live_run.hpp"
#include "support/test_util.hpp"

using testutil::run_korvix;

using testutil::expect_in_order;
using testutil::has;
using testutil::live_run;

TEST(StartupLong, TfAssignmentRunsWithoutTheWorkFile) {
  testutil::temp_dir dir;
  // Same exponent as the command line but the next bit range: had the run taken its work from
  // here, the assignment would show bit_min=61 instead of 60.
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

TEST(StartupLong, WorkFileIsWorkedOffUntilNothingValidIsLeft) {
  testutil::temp_dir dir;
  auto missing = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(missing.exit_code, 0) << missing.out;
  EXPECT_TRUE(has(missing.out,
                  "No work file \"worktodo.txt\": put assignments in it, one a line, like "
                  "Factor=N/A,66362159,62,63\n"))
      << missing.out;
  EXPECT_FALSE(has(missing.out, "get_next_assignment")) << missing.out;

  testutil::write_file(dir.file("korvix.ini"), "WorkFile=todo.txt\nGridSize=0\n");
  // 1000001 = 101 * 9901 is not prime, so its line is passed over yet stays in the file, and the
  // session counts 1 assignment, not 2.
  testutil::write_file(dir.file("todo.txt"), "# my queue\nFactor=1000001,60,61\nFactor=N/A,4294967291,60,61\n");
  auto r = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  expect_in_order(
      r.out, {"got assignment: exp=4294967291 bit_min=60 bit_max=61\n", "no factor for M4294967291 from 2^60 to 2^61",
              "\nThe work file \"todo.txt\" holds no more work.\nThis session: 1 assignment done, 0 factors found, "
              "time "});
  EXPECT_EQ(testutil::read_file(dir.file("todo.txt")), "# my queue\nFactor=1000001,60,61\n");
  EXPECT_TRUE(has(testutil::read_file(dir.file("results.txt")), "no factor for M4294967291 from 2^60 to 2^61"));
}

TEST(StartupLong, FirstInterruptFinishesTheClassSecondExitsAtOnce) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), "Checkpoints=1\nCheckpointDelay=3600\nGridSize=0\n");
  {
    live_run run(dir.path(), {"-d", "11", "-tf", "66362159", "64", "66"});
    // A signal that arrives before the program has installed its handler would kill it by default
    // action, so wait for text printed once the work has begun.
    ASSERT_TRUE(run.wait_for("Starting trial factoring M66362159 from 2^64")) << run.out();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 0) << run.out();
    EXPECT_TRUE(has(run.out(),
                    "\nkorvix will exit once the current class is finished.\n"
                    "press ^C again to exit immediately\n"))
        << run.out();
    EXPECT_FALSE(has(run.out(), "korvix will exit NOW!"));
    // Exit code 0 here means an orderly stop, not a finished range, so no result may be claimed
    // for it.
    EXPECT_FALSE(has(run.out(), "no factor for M66362159"));
  }
  EXPECT_TRUE(testutil::file_exists(dir.file("M66362159.ckp")));  // the interrupted class is kept
  EXPECT_FALSE(has(testutil::read_file(dir.file("results.txt")), "M66362159"));
  {
    // Classes of several seconds, the first interrupt sent once the class
    // loop runs (the header reaches the pipe with the first progress line):
    // the second one always finds the program still at work, and exit code
    // 1 shows it did not wait for the class to end.
    live_run run(dir.path(), {"-d", "11", "-tf", "1000003", "64", "65"});
    ASSERT_TRUE(run.wait_for("  done |    ETA |")) << run.out();
    run.signal(SIGTERM);
    // Two different signals pending together have no guaranteed delivery order; waiting for this
    // reply makes sure SIGTERM was handled as the first interrupt. SIGINT then counts as the
    // second, although it is another signal.
    ASSERT_TRUE(run.wait_for("press ^C again")) << run.out();
    run.signal(SIGINT);
    EXPECT_EQ(run.finish(), 1) << run.out();
    EXPECT_TRUE(has(run.out(), "korvix will exit NOW!\n")) << run.out();
  }
}
