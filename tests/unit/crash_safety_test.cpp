// A process killed at any moment while it rewrites the work file or writes a
// checkpoint leaves a complete work file (old or new) and a usable checkpoint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <set>
#include <string>

#include "files/checkpoint.hpp"
#include "files/work_file.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// A work file large enough that a rewrite takes a while; the assignment in it
// is toggled between bit_min 60 and 61.
std::string work_content(int bit_min) {
  std::string s = "# queue\n" + std::string(300, '#') + "\n";
  for (int i = 0; i < 400; i++) s += "Factor=N/A,1000003," + std::to_string(70 + i % 20) + ",95\n";
  s += "factor=ID42,1000033," + std::to_string(bit_min) + ",65\n";
  for (int i = 0; i < 400; i++) s += "Factor=1000037," + std::to_string(70 + i % 20) + ",95\n";
  return s;
}

// Tells the parent through `ready_fd` when its first round is complete, so that
// every kill lands in a later round, however loaded the machine is.
[[noreturn]] void child_work(int ready_fd) {
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  // Go on from the last checkpoint, as a restarted run would.
  int32_t last = 0, factors = 0;
  checkpoint_read(test_range(mersenne_form(), 1000033, 60, 65), &last, &factors);
  for (int32_t c = last + 1;; c++) {
    assignment a;
    a.exponent = 1000033;
    a.bit_min = 60;
    a.bit_max = 65;
    a.has_id = true;
    a.id = "ID42";
    const work_result moved = modify_assignment(locks, "worktodo.txt", a, 61);
    if (moved.status == outcome::done && !moved.found) {
      a.bit_min = 61;
      modify_assignment(locks, "worktodo.txt", a, 60);
    }
    checkpoint_write(test_range(mersenne_form(), 1000033, 60, 65), c % 4620, c);
    if (ready_fd >= 0) {
      char one = 1;
      if (write(ready_fd, &one, 1) != 1) _exit(3);
      close(ready_fd);
      ready_fd = -1;
    }
  }
}

}  // namespace

TEST(CrashSafety, KilledWritersNeverLeavePartialFiles) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const std::string old_work = work_content(60), new_work = work_content(61);
  write_file("worktodo.txt", old_work);

  {
    capture_output quiet;
    checkpoint_write(test_range(mersenne_form(), 1000033, 60, 65), 0, 0);
  }
  // Each kill lands at a random moment within the few rounds that follow the
  // child's first one; a round's length is measured on every iteration, so the
  // kills keep landing mid-write on a fast disk and on a loaded machine alike.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> rounds_after(0.0, 3.0);
  std::set<int32_t> classes_seen;
  int old_seen = 0, new_seen = 0;
  for (int iteration = 0; iteration < 200; iteration++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      child_work(ready[1]);
    }
    close(ready[1]);
    char one = 0;
    ssize_t got = read(ready[0], &one, 1);
    close(ready[0]);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    ASSERT_EQ(got, 1) << "the child died before its first round";
    double first_round_us = (t1.tv_sec - t0.tv_sec) * 1e6 + (t1.tv_nsec - t0.tv_nsec) / 1e3;
    usleep(static_cast<useconds_t>(rounds_after(rng) * first_round_us));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A lock held at the moment of the kill stays behind, as after any crash.
    remove("worktodo.txt.lck");
    remove("__worktodo__.tmp.lck");

    SCOPED_TRACE("iteration " + std::to_string(iteration));
    ASSERT_TRUE(file_exists("worktodo.txt"));
    std::string work = read_file("worktodo.txt");
    ASSERT_TRUE(work == old_work || work == new_work) << "partial work file of " << work.size() << " bytes";
    (work == old_work ? old_seen : new_seen)++;

    int32_t cur_class = -1, factors = -1;
    capture_output cap;
    ASSERT_EQ(checkpoint_read(test_range(mersenne_form(), 1000033, 60, 65), &cur_class, &factors), 1) << cap.out();
    classes_seen.insert(cur_class);
  }
  // The kills really landed while the child was at work: both versions of the
  // work file were seen, and every child got at least one checkpoint further.
  EXPECT_GT(old_seen, 10);
  EXPECT_GT(new_seen, 10);
  EXPECT_GE(classes_seen.size(), 200u);
}
