#include "files/lock_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_util.hpp"

using namespace testutil;

TEST(LockFile, LockFileLivesExactlyWhileTheFileIsOpen) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "x\n");
  capture_output cap;
  FILE* f = fopen_and_lock("worktodo.txt", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists("worktodo.txt.lck"));
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  EXPECT_EQ(unlock_and_fclose(nullptr), -1);
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(cap.err(), "");
}

TEST(LockFile, NameLengthLimit) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  std::string ok(250, 'a'), too_long(251, 'b');
  capture_output cap;
  FILE* f = fopen_and_lock(ok.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists(ok + ".lck"));  // a 254-character name
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(fopen_and_lock(too_long.c_str(), "w"), nullptr);
  EXPECT_FALSE(file_exists(too_long));
  EXPECT_EQ(cap.err(), "Cannot open " + too_long.substr(0, 250) + ": Name too long.\n");
}

TEST(LockFile, FiveFilesAtOnceAndClosingTheMiddleOneKeepsTheOthers) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  std::vector<FILE*> files;
  for (int i = 0; i < 5; i++) {
    files.push_back(fopen_and_lock(("f" + std::to_string(i)).c_str(), "w"));
    ASSERT_NE(files.back(), nullptr);
  }
  EXPECT_EQ(fopen_and_lock("f5", "w"), nullptr);
  EXPECT_FALSE(file_exists("f5.lck"));
  EXPECT_FALSE(file_exists("f5"));

  EXPECT_EQ(unlock_and_fclose(files[2]), 0);
  EXPECT_FALSE(file_exists("f2.lck"));
  // The freed entry is usable again, and every remaining stream is still found.
  FILE* again = fopen_and_lock("f5", "w");
  ASSERT_NE(again, nullptr);
  for (int i : {0, 1, 3, 4}) {
    EXPECT_EQ(unlock_and_fclose(files[i]), 0);
    EXPECT_FALSE(file_exists("f" + std::to_string(i) + ".lck"));
  }
  EXPECT_EQ(unlock_and_fclose(again), 0);
  EXPECT_FALSE(file_exists("f5.lck"));
  EXPECT_EQ(cap.err(), "Cannot open f5: Too many locked files.\n");
}

TEST(LockFile, FailedOpenLeavesNoLockBehind) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  EXPECT_EQ(fopen_and_lock("missing.txt", "r"), nullptr);
  EXPECT_FALSE(file_exists("missing.txt.lck"));
}

TEST(LockFile, UnlockedStreamIsClosedWithAWarning) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  FILE* f = fopen("plain.txt", "w");
  ASSERT_NE(f, nullptr);
  capture_output cap;
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(cap.err(), "File was not locked!\n");
}

TEST(LockFile, LockCreationErrorOtherThanExistingIsReportedNotWaitedOn) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  EXPECT_EQ(fopen_and_lock("sub/data.txt", "r"), nullptr);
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
    FILE* f = fopen_and_lock("results.txt", "a");
    if (f == nullptr) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Long enough that the parent finds the lock taken even when a loaded
    // machine keeps it from running for a while after the pipe wakes it.
    usleep(1000 * 1000);
    fputs("child was here\n", f);
    _exit(unlock_and_fclose(f) == 0 ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  capture_output cap;
  FILE* f = fopen_and_lock("results.txt", "r");
  ASSERT_NE(f, nullptr);
  // Only after the child has written and released its lock do we get the file.
  char line[64] = {0};
  EXPECT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "child was here\n");
  EXPECT_EQ(unlock_and_fclose(f), 0);
  EXPECT_EQ(cap.err(), "results.txt.lck already exists, waiting ...\n");
  EXPECT_EQ(cap.out(), "Locked results.txt\n");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(file_exists("results.txt.lck"));
  close(ready[0]);
  close(ready[1]);
}
