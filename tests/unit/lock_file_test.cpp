#include "files/lock_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/file_io.hpp"
#include "files/instance_lock.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

TEST(LockFile, LockFileLivesExactlyWhileTheFileIsOpen) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "x\n");
  capture_output cap;
  FILE* f = locks.open("worktodo.txt", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists("worktodo.txt.lck"));
  EXPECT_EQ(locks.close(f), 0);
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  EXPECT_EQ(locks.close(nullptr), -1);
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
}

TEST(LockFile, FiveFilesAtOnceAndClosingTheMiddleOneKeepsTheOthers) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  std::vector<FILE*> files;
  for (int i = 0; i < 5; i++) {
    files.push_back(locks.open(("f" + std::to_string(i)).c_str(), "w"));
    ASSERT_NE(files.back(), nullptr);
  }
  EXPECT_EQ(locks.open("f5", "w"), nullptr);
  EXPECT_FALSE(file_exists("f5.lck"));
  EXPECT_FALSE(file_exists("f5"));

  EXPECT_EQ(locks.close(files[2]), 0);
  EXPECT_FALSE(file_exists("f2.lck"));
  // The freed entry is usable again, and every remaining stream is still found.
  FILE* again = locks.open("f5", "w");
  ASSERT_NE(again, nullptr);
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(locks.close(files[i]), 0);
    EXPECT_FALSE(file_exists("f" + std::to_string(i) + ".lck"));
  }
  EXPECT_EQ(locks.close(again), 0);
  EXPECT_FALSE(file_exists("f5.lck"));
  EXPECT_EQ(cap.err(), "Cannot open f5: Too many locked files.\n");
}

TEST(LockFile, FailedOpenLeavesNoLockBehind) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  EXPECT_EQ(locks.open("missing.txt", "r"), nullptr);
  EXPECT_FALSE(file_exists("missing.txt.lck"));
}

// A lock file whose owner line cannot be written (a full disk) is removed
// again: left empty, it could never be judged stale and would block for good.
TEST(LockFile, LockWhoseOwnerLineFailsIsRemoved) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "x\n");
  {
    capture_output cap;
    io_fault_arm(2);  // the lock's create, then its owner line
    EXPECT_EQ(locks.open("worktodo.txt", "r"), nullptr);
    io_fault_arm(0);
    EXPECT_FALSE(file_exists("worktodo.txt.lck"));
    EXPECT_NE(cap.err().find("ERROR: cannot write worktodo.txt.lck: No space left on device\n"), std::string::npos);
  }
  {
    capture_output cap;
    io_fault_arm(2);
    instance_lock none;
    EXPECT_EQ(none.take("worktodo.txt"), INSTANCE_LOCK_NONE);
    io_fault_arm(0);
    EXPECT_FALSE(file_exists("worktodo.txt.instance.lck"));
    const std::string err = cap.err();
    EXPECT_NE(err.find("ERROR: cannot write worktodo.txt.instance.lck: No space left on device\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("WARNING: cannot create the instance lock \"worktodo.txt.instance.lck\""), std::string::npos)
        << err;
  }
  {
    instance_lock held;
    EXPECT_EQ(held.take("worktodo.txt"), INSTANCE_LOCK_HELD);  // nothing blocks the next start
    EXPECT_TRUE(file_exists("worktodo.txt.instance.lck"));
  }
  EXPECT_FALSE(file_exists("worktodo.txt.instance.lck"));  // gone with its holder
}

TEST(LockFile, UnlockedStreamIsClosedWithAWarning) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  FILE* f = fopen("plain.txt", "w");
  ASSERT_NE(f, nullptr);
  capture_output cap;
  EXPECT_EQ(locks.close(f), 0);
  EXPECT_EQ(cap.err(), "File was not locked!\n");
}

TEST(LockFile, LockCreationErrorOtherThanExistingIsReportedNotWaitedOn) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  EXPECT_EQ(locks.open("sub/data.txt", "r"), nullptr);
  EXPECT_EQ(cap.err(), "ERROR: cannot lock sub/data.txt: No such file or directory\n");
}

// Another process holding the lock blocks us until it removes the lock file.
TEST(LockFile, WaitsForAnotherProcessToReleaseTheLock) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("results.txt", "");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = locks.open("results.txt", "a");
    if (f == nullptr) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Long enough that the parent finds the lock taken even when a loaded
    // machine keeps it from running for a while after the pipe wakes it.
    usleep(1000 * 1000);
    fputs("child was here\n", f);
    _exit(locks.close(f) == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  capture_output cap;
  FILE* f = locks.open("results.txt", "r");
  ASSERT_NE(f, nullptr);
  // Only after the child has written and released its lock do we get the file.
  char line[64] = {0};
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "child was here\n");
  EXPECT_EQ(locks.close(f), 0);
  EXPECT_EQ(cap.err(), "results.txt.lck already exists, waiting ...\n");
  EXPECT_EQ(cap.out(), "Locked results.txt\n");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(file_exists("results.txt.lck"));
  close(ready[0]);
  close(ready[1]);
}

namespace {

using testutil::host_name;

// The id of a process that has ended (and been reaped).
long ended_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// fn runs in a child whose standard error goes to a pipe that the test reads,
// so the test follows the child's messages instead of guessing how long it takes.
class child_with_stderr {
 public:
  template <typename Fn>
  explicit child_with_stderr(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      _exit(fn());
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~child_with_stderr() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool wait_for(const std::string& text) {
    char buf[512];
    while (err_.find(text) == std::string::npos) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      err_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Exit code of the child, -1 when it did not exit normally.
  int finish() {
    wait_for("\x01");  // reads to the end of its output
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& err() const { return err_; }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string err_;
};

volatile sig_atomic_t interrupts = 0;
void count_interrupt(int) {
  interrupts = interrupts + 1;
}

}  // namespace

TEST(LockFile, OwnLockNamesThisProcessAndHost) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  FILE* f = locks.open("results.txt", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_file("results.txt.lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  long pid = 0;
  EXPECT_FALSE(lock_file_is_stale("results.txt.lck", &pid, &locks)) << "held by this process";
  EXPECT_EQ(locks.close(f), 0);
}

TEST(LockFile, StaleOnlyWhenItNamesAnEndedProcessOfThisHost) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const std::string host = host_name();
  const std::string ended = std::to_string(ended_pid());
  const struct {
    std::string content;
    bool stale;
  } cases[] = {
      {ended + " " + host + "\n", true},
      // A leftover of this very process that no open file holds.
      {std::to_string(getpid()) + " " + host + "\n", true},
      {"", false},  // created by a program that writes nothing
      {ended + " another-host.invalid\n", false},
      {std::to_string(getppid()) + " " + host + "\n", false},  // alive
      {"1 " + host + "\n", false},                             // alive, another user's (EPERM) or ours
      {ended + " " + host, false},                             // not written to its end
      {ended + "  " + host + "\n", false},
      {"+" + ended + " " + host + "\n", false},
      {"0 " + host + "\n", false},
      {"4294967296 " + host + "\n", false},  // no process id; cut to 32 bits it would be 0
      {ended + " " + host + "\nmore\n", false},
      {"lock held by the backup tool\n", false},
  };
  for (const auto& c : cases) {
    write_file("w.lck", c.content);
    long pid = 0;
    EXPECT_EQ(lock_file_is_stale("w.lck", &pid), c.stale) << "\"" << c.content << "\"";
    if (c.stale) {
      EXPECT_EQ(std::to_string(pid), c.content.substr(0, c.content.find(' ')));
    }
  }
  long pid = 0;
  EXPECT_FALSE(lock_file_is_stale("missing.lck", &pid));
}

TEST(LockFile, StaleLockIsTakenOverWithAMessage) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "x\n");
  const long pid = ended_pid();
  write_file("worktodo.txt.lck", std::to_string(pid) + " " + host_name() + "\n");
  capture_output cap;
  FILE* f = locks.open("worktodo.txt", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_file("worktodo.txt.lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  EXPECT_EQ(locks.close(f), 0);
  EXPECT_EQ(cap.err(), "removing stale lock file worktodo.txt.lck of process " + std::to_string(pid) + "\n");
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(std::system("test -z \"$(ls -A | grep -v '^worktodo.txt$')\""), 0) << "nothing left beside the file";
}

// A lock nobody can be named for is waited on, reported once per interval
// (shortened here), and left for whoever owns it to remove.
TEST(LockFile, UnattributableLockIsWaitedOnReportedAndNeverRemoved) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "x\n");
  write_file("worktodo.txt.lck", "");
  child_with_stderr child([] {
    locks.report_waits_every(1);
    FILE* f = locks.open("worktodo.txt", "r");
    return f != nullptr && locks.close(f) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(child.wait_for("worktodo.txt.lck already exists, waiting ...\n")) << child.err();
  const std::string report = "; if no other program is running, it may be removed by hand\n";
  ASSERT_TRUE(child.wait_for(report)) << child.err();
  EXPECT_TRUE(child.wait_for("still waiting for worktodo.txt.lck (0 min ")) << child.err();
  EXPECT_EQ(read_file("worktodo.txt.lck"), "");
  ASSERT_EQ(remove("worktodo.txt.lck"), 0);
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
}

TEST(LockFile, InterruptEndsTheWaitAndTouchesNothing) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("results.txt", "old\n");
  write_file("results.txt.lck", "");
  child_with_stderr child([] {
    signal(SIGINT, count_interrupt);
    locks.watch(&interrupts);
    FILE* f = locks.open("results.txt", "a");
    if (f != nullptr) return 1;
    return locks.wait_interrupted() ? 0 : 2;
  });
  // The handler is in place before the wait starts, so this SIGINT is counted, not fatal.
  ASSERT_TRUE(child.wait_for("results.txt.lck already exists, waiting ...\n")) << child.err();
  child.signal(SIGINT);
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_NE(child.err().find("interrupted while waiting for results.txt.lck; nothing was written\n"), std::string::npos)
      << child.err();
  EXPECT_EQ(read_file("results.txt"), "old\n");
  EXPECT_EQ(read_file("results.txt.lck"), "") << "someone else's lock stays";
}

// Names are used whole, a stale lock of a long name is taken over under its
// own name; only a name beyond the system's path limit is refused.
TEST(LockFile, NamesOfAnyLengthUpToThePathLimit) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  std::string folder;
  for (int i = 0; i < 3; i++) {
    folder += std::string(200, static_cast<char>('a' + i)) + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string name = folder + std::string(200, 'w');  // 803 characters
  write_file(name, "x\n");
  const long pid = ended_pid();
  write_file(name + ".lck", std::to_string(pid) + " " + host_name() + "\n");
  capture_output cap;
  FILE* f = locks.open(name.c_str(), "r");
  ASSERT_NE(f, nullptr) << cap.err();
  EXPECT_EQ(read_file(name + ".lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  EXPECT_EQ(locks.close(f), 0);
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + folder + " | grep -v '^w*$')\"").c_str()), 0)
      << "nothing left beside the file";

  const std::string too_long = "./" + std::string(PATH_MAX - 6, 'b');  // with ".lck" one past the limit
  EXPECT_EQ(locks.open(too_long.c_str(), "w"), nullptr);
  EXPECT_EQ(cap.err(), "removing stale lock file " + name + ".lck of process " + std::to_string(pid) + "\n" +
                           "Cannot open " + too_long + ": Name too long.\n");
}
