// One korvix per work file: a second one in the same folder is refused while
// the first works, a lock left by a dead process is taken over, and instances
// with settings and work files of their own run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/engine_e2e_util.hpp"
#include "support/live_run.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

// M1000033 has the factor 6000199, M1000151 2000303: both ranges are short.
const std::string two_assignments = "Factor=1000033,20,24\nFactor=N/A,1000151,20,22\n";
const std::vector<std::string> two_ranges = {"for M1000033 from 2^20 to 2^24", "for M1000151 from 2^20 to 2^22"};

// Each range summed up exactly once in the results file, and nothing left to do.
void expect_worked_off_once(const temp_dir& dir, const std::string& work_file, const std::string& results_file,
                            const std::vector<std::string>& ranges) {
  const std::string results = read_file(dir.file(results_file));
  for (const std::string& r : ranges) EXPECT_EQ(count_of(results, r), 1) << r << "\n" << results;
  EXPECT_EQ(read_file(dir.file(work_file)).find("Factor="), std::string::npos) << read_file(dir.file(work_file));
  EXPECT_FALSE(file_exists(dir.file(work_file + ".instance.lck")));
}

// A lock file held the way any cooperating program holds one (empty, so no
// one can judge it stale): korvix waits for it inside its run, which keeps
// that run going while the test starts another.
struct held_lock {
  std::string path;
  explicit held_lock(const std::string& p) : path(p) {
    int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) close(fd);
  }
  void release() { unlink(path.c_str()); }
  ~held_lock() { release(); }
};

pid_t ended_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(InstanceLock, SecondInstanceOnTheSameWorkFileIsRefused) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  write_file(dir.file("worktodo.txt"), two_assignments);
  held_lock work_lock(dir.file("worktodo.txt.lck"));
  live_run first(dir.path(), {"-d", "11"});
  // Waiting for the work file, the first is past its start-up and holds its instance lock.
  ASSERT_TRUE(first.wait_for("worktodo.txt.lck already exists, waiting")) << first.out();
  const std::string owner = read_file(dir.file("worktodo.txt.instance.lck"));
  const std::string pid = owner.substr(0, owner.find(' '));
  EXPECT_EQ(owner, pid + " " + host_name() + "\n");

  // Followed on a pipe: were it not refused, it would wait for the work file too.
  live_run second(dir.path(), {"-d", "11"});
  ASSERT_TRUE(second.wait_for("ERROR: another korvix (process " + pid + " on " + host_name() +
                              ") is working on \"worktodo.txt\" in this folder and holds its instance lock "
                              "\"worktodo.txt.instance.lck\".\n"))
      << second.out();
  EXPECT_EQ(second.finish(), 1) << second.out();
  EXPECT_EQ(second.out().find("Select device"), std::string::npos) << "refused before the device start-up";
  EXPECT_EQ(read_file(dir.file("worktodo.txt.instance.lck")), owner) << "the first keeps its lock";

  work_lock.release();
  EXPECT_EQ(first.finish(), 0) << first.out();
  expect_worked_off_once(dir, "worktodo.txt", "results.txt", two_ranges);
}

TEST(InstanceLock, OnlyALockOfAnEndedProcessOfThisHostIsTakenOver) {
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(getpid());
  struct row {
    std::string content;
    int exit_code;
    std::string message;
  };
  const row rows[] = {
      {dead + " " + host_name() + "\n", 0,
       "removing stale lock file worktodo.txt.instance.lck of process " + dead + "\n"},
      {alive + " " + host_name() + "\n", 1, "ERROR: another korvix (process " + alive + " on " + host_name() + ")"},
      {dead + " other-host\n", 1, "ERROR: another korvix (process " + dead + " on other-host)"},
      {"", 1, "ERROR: another korvix (owner unknown)"},
  };
  for (const row& r : rows) {
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings());
    write_file(dir.file("worktodo.txt"), two_assignments);
    write_file(dir.file("worktodo.txt.instance.lck"), r.content);
    const run_result res = run_korvix(dir.path(), "-d 11");
    EXPECT_EQ(res.exit_code, r.exit_code) << r.content << res.out << res.err;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << r.content << res.err;
    if (r.exit_code == 0) {
      expect_worked_off_once(dir, "worktodo.txt", "results.txt", two_ranges);
    } else {
      EXPECT_EQ(read_file(dir.file("worktodo.txt")), two_assignments);
      EXPECT_EQ(read_file(dir.file("worktodo.txt.instance.lck")), r.content) << "a lock korvix cannot judge stays";
    }
  }
}

// A lock whose owner line was never completed (the disk filled, or korvix
// died between create and write) blocks nobody once it is a minute old.
TEST(InstanceLock, AnOldLockWithoutACompleteOwnerLineIsTakenOver) {
  const std::string host = host_name();
  struct row {
    std::string content;
    int age_seconds;
    bool taken_over;
  };
  const row rows[] = {
      {"", 120, true},
      {"4242 " + host.substr(0, host.size() / 2), 120, true},
      {"", 0, false},  // its writer may be at it right now
      {"4242", 10, false},
      {"hello", 120, false},         // another program's: not ours to judge
      {"4242 other-h", 120, false},  // cut, but of another host
  };
  for (const row& r : rows) {
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings());
    write_file(dir.file("worktodo.txt"), two_assignments);
    const std::string lock = dir.file("worktodo.txt.instance.lck");
    write_file(lock, r.content);
    const struct timespec times[2] = {{time(nullptr) - r.age_seconds, 0}, {time(nullptr) - r.age_seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    const run_result res = run_korvix(dir.path(), "-d 11");
    if (r.taken_over) {
      EXPECT_EQ(res.exit_code, 0) << r.content << res.out << res.err;
      EXPECT_NE(res.err.find("removing stale lock file worktodo.txt.instance.lck (no owner was ever written into "
                             "it)\n"),
                std::string::npos)
          << r.content << res.err;
      expect_worked_off_once(dir, "worktodo.txt", "results.txt", two_ranges);
      EXPECT_FALSE(file_exists(lock));
    } else {
      EXPECT_EQ(res.exit_code, 1) << r.content << res.out << res.err;
      EXPECT_NE(res.err.find("ERROR: another korvix ("), std::string::npos) << r.content << res.err;
      EXPECT_EQ(read_file(lock), r.content);
    }
  }
}

TEST(InstanceLock, InstancesWithTheirOwnSettingsWorkSideBySide) {
  temp_dir dir;
  write_file(dir.file("a.ini"), e2e::settings({{"WorkFile", "a.txt"}, {"ResultsFile", "ra.txt"}}));
  write_file(dir.file("b.ini"), e2e::settings({{"WorkFile", "b.txt"}, {"ResultsFile", "rb.txt"}}));
  write_file(dir.file("a.txt"), "Factor=1000033,20,24\n");
  write_file(dir.file("b.txt"), "Factor=N/A,1000151,20,22\n");
  held_lock a_lock(dir.file("a.txt.lck"));
  live_run a(dir.path(), {"-d", "11", "-i", "a.ini"});
  ASSERT_TRUE(a.wait_for("a.txt.lck already exists, waiting")) << a.out();

  const run_result b = run_korvix(dir.path(), "-d 11 -i b.ini");
  EXPECT_EQ(b.exit_code, 0) << b.out << b.err;
  expect_worked_off_once(dir, "b.txt", "rb.txt", {two_ranges[1]});
  EXPECT_TRUE(file_exists(dir.file("a.txt.instance.lck"))) << "a is still running";

  a_lock.release();
  EXPECT_EQ(a.finish(), 0) << a.out();
  expect_worked_off_once(dir, "a.txt", "ra.txt", {two_ranges[0]});
}

}  // namespace
