// The program left alone: a results file it cannot write, lock files left
// behind by a crash or held by someone else, and a closed terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "files/checkpoint.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/live_run.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

void prepare(const temp_dir& dir, const std::string& work, const std::map<std::string, std::string>& extra = {}) {
  write_file(dir.file("korvix.ini"), e2e::settings(extra));
  write_file(dir.file("worktodo.txt"), work);
}

TEST(Reliability, UnwritableResultsFileSaysWhyAndKeepsAssignmentAndCheckpoint) {
  temp_dir dir;
  prepare(dir, "Factor=1000003,1,20\n", {{"Checkpoints", "1"}});
  ASSERT_EQ(symlink("/dev/full", dir.file("results.txt").c_str()), 0);
  const run_result r = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("ERROR: cannot flush results.txt: No space left on device\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1000003,1,20\n");
  const std::string ckp = read_file(dir.file("M1000003.ckp"));
  EXPECT_EQ(ckp.rfind("1000003 1 20 4620 korvix 0.12-Win: 4619 0 ", 0), 0u) << ckp;
}

TEST(Reliability, StaleWorkFileLockOfAnEndedProcessIsTakenOver) {
  temp_dir dir;
  prepare(dir, "Factor=1000003,1,20\n");
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  write_file(dir.file("worktodo.txt.lck"), std::to_string(ended) + " " + host_name() + "\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("removing stale lock file worktodo.txt.lck of process " + std::to_string(ended) + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
  EXPECT_NE(read_file(dir.file("results.txt")).find("no factor for M1000003 from 2^1 to 2^20"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("worktodo.txt.lck")));
}

// A lock korvix cannot attribute is waited on; the first interrupt ends the
// wait and the program without touching any file.
TEST(Reliability, FirstInterruptEndsTheWaitForALock) {
  temp_dir dir;
  prepare(dir, "Factor=1000003,1,20\n");
  write_file(dir.file("worktodo.txt.lck"), "");
  live_run run(dir.path(), {"-d", "11"});
  ASSERT_TRUE(run.wait_for("worktodo.txt.lck already exists, waiting ...\n")) << run.out();
  run.signal(SIGTERM);
  EXPECT_EQ(run.finish(), 0) << run.out();
  EXPECT_TRUE(has(run.out(), "interrupted while waiting for worktodo.txt.lck; nothing was written\n")) << run.out();
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1000003,1,20\n");
  EXPECT_EQ(read_file(dir.file("worktodo.txt.lck")), "");
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
  EXPECT_FALSE(file_exists(dir.file("M1000003.ckp")));
}

// A closed terminal stops korvix like SIGTERM: after the class, with a checkpoint.
TEST(Reliability, HangUpFinishesTheClassAndWritesTheCheckpoint) {
  temp_dir dir;
  prepare(dir, "Factor=1002359,34,40\n", {{"Checkpoints", "1"}});
  live_run run(dir.path(), {"-d", "11"});
  ASSERT_TRUE(run.wait_for("|100\n")) << run.out();
  run.signal(SIGHUP);
  EXPECT_EQ(run.finish(), 0) << run.out();
  expect_in_order(run.out(), {"korvix will exit once the current class is finished."});
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,34,40\n");
  const std::string ckp = read_file(dir.file("M1002359.ckp"));
  EXPECT_EQ(ckp.rfind("1002359 34 40 4620 korvix 0.12-Win: ", 0), 0u) << ckp;
  EXPECT_EQ(read_file(dir.file("results.txt")).find("found "), std::string::npos);
}

// `korvix | tee log` whose reader ends: the broken pipe stops korvix like
// SIGTERM, after the class and with a checkpoint, instead of killing it.
TEST(Reliability, BrokenOutputPipeFinishesTheClassAndWritesTheCheckpoint) {
  temp_dir dir;
  prepare(dir, "Factor=1002359,34,40\n", {{"Checkpoints", "1"}});
  live_run run(dir.path(), {"-d", "11"});
  ASSERT_TRUE(run.wait_for("|100\n")) << run.out();
  run.close_output();
  EXPECT_EQ(run.finish(), 0);
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,34,40\n");
  const std::string ckp = read_file(dir.file("M1002359.ckp"));
  EXPECT_EQ(ckp.rfind("1002359 34 40 4620 korvix 0.12-Win: ", 0), 0u) << ckp;
  EXPECT_EQ(read_file(dir.file("results.txt")).find("found "), std::string::npos);
}

}  // namespace

namespace {

pid_t ended_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// A checkpoint of M1000003 from 2^1 to 2^20 at class 100, as korvix writes it.
void write_checkpoint(const temp_dir& dir) {
  scoped_cwd cwd(dir.path());
  checkpoint_write(test_range(mersenne_form(), 1000003, 1, 20), 100, 0);
}

}  // namespace

// Two korvix in one folder on the same exponent: the checkpoint of the one
// that works on it is never taken by the other, a -tf run or a work-file run.
// A claim left by an ended process is taken over as a stale lock.
TEST(Reliability, CheckpointInUseByALiveKorvixIsNeverTaken) {
  const std::string claim = "M1000003.ckp.inuse.lck";
  const std::string alive = std::to_string(getpid()) + " " + host_name() + "\n";
  const std::string dead = std::to_string(ended_process()) + " " + host_name() + "\n";
  struct row {
    const char* args;
    std::string owner;
    bool in_use;
  } rows[] = {
      {"-d 11 -tf 1000003 1 20", alive, true},
      {"-d 11", alive, true},
      {"-d 11 -tf 1000003 1 20", dead, false},
  };
  for (const row& r : rows) {
    temp_dir dir;
    prepare(dir, "Factor=1000003,1,20\n", {{"Checkpoints", "1"}});
    write_checkpoint(dir);
    const std::string ckp = read_file(dir.file("M1000003.ckp"));
    write_file(dir.file(claim), r.owner);
    const run_result res = run_korvix(dir.path(), r.args);
    EXPECT_EQ(res.exit_code, 0) << r.args << res.out << res.err;
    EXPECT_NE(read_file(dir.file("results.txt")).find("no factor for M1000003 from 2^1 to 2^20"), std::string::npos);
    if (r.in_use) {
      EXPECT_NE(res.out.find("WARNING: another korvix (process " + std::to_string(getpid()) + " on " + host_name() +
                             ") is using the checkpoint of M1000003 in this folder (\"" + claim +
                             "\"); this range runs without checkpoints: it neither resumes from nor writes "
                             "M1000003.ckp\n"),
                std::string::npos)
          << r.args << res.out;
      EXPECT_EQ(res.out.find("found a valid checkpoint file!"), std::string::npos) << r.args;
      EXPECT_EQ(read_file(dir.file("M1000003.ckp")), ckp) << "the other's checkpoint stays as it was";
      EXPECT_EQ(read_file(dir.file(claim)), r.owner);
    } else {
      EXPECT_NE(res.err.find("removing stale lock file " + claim), std::string::npos) << res.err;
      EXPECT_NE(res.out.find("found a valid checkpoint file!\n  last finished class was: 100\n"), std::string::npos)
          << res.out;
      EXPECT_FALSE(file_exists(dir.file("M1000003.ckp")));
      EXPECT_FALSE(file_exists(dir.file(claim)));
    }
  }
}
