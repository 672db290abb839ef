#include "files/add_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files/work_file.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// Each test is a run of its own: a merger that has not failed yet.
struct AddFile : ::testing::Test {
  temp_dir dir;
  add_file_merger merges{locks};
};

}  // namespace

TEST_F(AddFile, NameIsDerivedFromTheWorkFileName) {
  scoped_cwd cwd(dir.path());
  mkdir("dir.v2", 0700);
  struct row {
    const char* workfile;
    const char* add_file;
  } rows[] = {
      {"worktodo.txt", "worktodo.add"},
      {"work", "work.add"},
      {"my.work.list", "my.work.add"},
      {"dir.v2/work", "dir.add"},  // a dot in the directory part counts too
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.workfile);
    char name[add_file_name_size];
    EXPECT_EQ(merges.pending(r.workfile), 0);
    write_file(r.add_file, "");
    EXPECT_EQ(merges.pending(r.workfile), 1);
    ASSERT_EQ(find_add_file(r.workfile, name, sizeof name), 1);
    EXPECT_STREQ(name, r.add_file);
    remove(r.add_file);

    std::string txt = std::string(r.add_file) + ".txt";
    write_file(txt, "");
    ASSERT_EQ(find_add_file(r.workfile, name, sizeof name), 1);
    EXPECT_EQ(name, txt);
    remove(txt.c_str());
  }
  // Only the first 245 characters of the name are looked at (here: no dot in them).
  std::string long_name = std::string(244, 'w') + "ab.cd";
  std::string expected = std::string(244, 'w') + "a.add";
  char name[add_file_name_size];
  write_file(expected, "");
  ASSERT_EQ(find_add_file(long_name.c_str(), name, sizeof name), 1);
  EXPECT_EQ(std::string(name), expected);
}

TEST_F(AddFile, MergeAppendsTheContentAndDeletesTheAddFile) {
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "Factor=1000003,60,61\n");
  write_file("worktodo.add", "Factor=1000033,60,61\r\n# note\n");
  write_file("worktodo.add.txt", "Factor=1000037,60,61\n");
  capture_output cap;
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::done);
  EXPECT_EQ(cap.out(), "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n");
  EXPECT_EQ(read_file("worktodo.txt"), "Factor=1000003,60,61\nFactor=1000033,60,61\r\n# note\n");
  EXPECT_FALSE(file_exists("worktodo.add"));
  EXPECT_TRUE(file_exists("worktodo.add.txt"));  // the next merge takes it
  for (const char* lock : {"worktodo.txt.lck", "worktodo.add.lck"}) EXPECT_FALSE(file_exists(lock));

  capture_output cap2;
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::done);
  EXPECT_EQ(cap2.out(), "\nAdding \"worktodo.add.txt\" to \"worktodo.txt\".\n");
  EXPECT_EQ(read_file("worktodo.txt"), "Factor=1000003,60,61\nFactor=1000033,60,61\r\n# note\nFactor=1000037,60,61\n");
  EXPECT_FALSE(file_exists("worktodo.add.txt"));
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::done);  // nothing to merge
}

TEST_F(AddFile, LargeAddFileIsCopiedWhole) {
  scoped_cwd cwd(dir.path());
  std::string big;
  for (int i = 0; i < 2000; i++) big += "Factor=N/A," + std::to_string(1000000 + i) + ",60,61\n";
  write_file("worktodo.add", big);
  capture_output cap;
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::done);  // creates the work file
  EXPECT_EQ(read_file("worktodo.txt"), big);
}

TEST_F(AddFile, WorkFileWithoutFinalLineEndDoesNotSwallowTheFirstAddedLine) {
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "Factor=1000003,60,61");
  write_file("worktodo.add", "Factor=1000033,60,61\n");
  capture_output cap;
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::done);
  EXPECT_EQ(read_file("worktodo.txt"), "Factor=1000003,60,61\nFactor=1000033,60,61\n");
}

// An add file saved with a byte order mark: the mark is not copied, where it
// would spoil the first added line in the middle of the work file.
TEST_F(AddFile, ByteOrderMarkOfTheAddFileIsLeftOut) {
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt", "# queue\n");
  write_file("worktodo.add",
             "\xEF\xBB\xBF"
             "Factor=1000033,60,61\n");
  assignment a;
  capture_output cap;
  EXPECT_TRUE(get_next_assignment(locks, "worktodo.txt", &a).found);
  EXPECT_EQ(a.exponent, 1000033u);
  EXPECT_EQ(read_file("worktodo.txt"), "# queue\nFactor=1000033,60,61\n");
  EXPECT_EQ(cap.out(),
            "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n"
            "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n");
}

TEST_F(AddFile, GetNextAssignmentMergesFirst) {
  scoped_cwd cwd(dir.path());
  write_file("worktodo.add", "Factor=1000033,64,65\n");
  assignment a;
  capture_output cap;
  EXPECT_TRUE(get_next_assignment(locks, "worktodo.txt", &a).found);
  EXPECT_EQ(cap.out(), "\nAdding \"worktodo.add\" to \"worktodo.txt\".\n");
  EXPECT_EQ(a.exponent, 1000033u);
  EXPECT_FALSE(file_exists("worktodo.add"));
}

TEST_F(AddFile, FailedAppendKeepsTheAddFileAndDisablesMerging) {
  scoped_cwd cwd(dir.path());
  // The new work file is written through a temporary file; every write to it fails with ENOSPC.
  write_file("worktodo.txt", "Factor=1000003,60,61\n");
  ASSERT_EQ(symlink("/dev/full", "__worktodo__.tmp"), 0);
  write_file("worktodo.add", "Factor=1000033,60,61\n");
  capture_output cap;
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::failed);
  EXPECT_EQ(cap.err(), "ERROR: cannot flush __worktodo__.tmp: No space left on device\n");
  EXPECT_EQ(read_file("worktodo.txt"), "Factor=1000003,60,61\n");
  EXPECT_EQ(read_file("worktodo.add"), "Factor=1000033,60,61\n");
  EXPECT_TRUE(merges.stopped());
  EXPECT_EQ(merges.pending("worktodo.txt"), 0);

  // Disabled for the rest of the run, even with a healthy work file.
  remove("worktodo.txt");
  write_file("worktodo.txt", "");
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::failed);
  EXPECT_EQ(read_file("worktodo.txt"), "");
  EXPECT_TRUE(file_exists("worktodo.add"));
}

TEST_F(AddFile, UnopenableWorkFileLeavesEverythingForTheNextTry) {
  scoped_cwd cwd(dir.path());
  ASSERT_EQ(mkdir("worktodo.txt", 0700), 0);  // "a+" cannot open a directory
  write_file("worktodo.add", "Factor=1000033,60,61\n");
  EXPECT_EQ(merges.merge("worktodo.txt"), outcome::failed);
  EXPECT_FALSE(merges.stopped());
  EXPECT_TRUE(file_exists("worktodo.add"));
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
}
