#include "files/write_access.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.hpp"

using namespace testutil;

namespace {

int entries(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") n++;
  closedir(d);
  return n;
}

}  // namespace

// The check writes nothing: an existing file keeps its content, and what it
// had to create to try (a missing file, a link's target, a probe) is gone.
TEST(WriteAccess, ChecksLeaveTheFolderAsTheyFoundIt) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("results.txt", "earlier record\n");
  ASSERT_EQ(symlink("target.txt", "link.txt"), 0);
  ASSERT_EQ(mkdir("folder", 0755), 0);
  ASSERT_EQ(symlink("missing/x.txt", "dangling.txt"), 0);
  struct row {
    const char* path;
    std::string problem;
  } rows[] = {
      {"results.txt", ""},
      {"new.txt", ""},
      {"link.txt", ""},
      {"folder", "Is a directory"},
      {"dangling.txt", "No such file or directory"},
      {"missing/x.txt", "No such file or directory"},
  };
  for (const row& r : rows) EXPECT_EQ(file_write_problem(r.path), r.problem) << r.path;
  EXPECT_EQ(folder_write_problem("."), "");
  EXPECT_EQ(folder_write_problem("missing"), "No such file or directory");
  EXPECT_EQ(read_file("results.txt"), "earlier record\n");
  EXPECT_EQ(entries("."), 4);  // results.txt, link.txt, folder, dangling.txt
  EXPECT_FALSE(file_exists("target.txt"));
}
