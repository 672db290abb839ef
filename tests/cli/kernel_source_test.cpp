// Where the kernel source comes from: the binary itself, or a korvix_Kernels.cl
// in the working directory that overrides it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_util.hpp"

namespace {

using testutil::temp_dir;

const std::string built_in = "Kernel source: built in\n";

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}


// An override that is there but unusable stops korvix: it never falls back to
// the built-in source behind the user's back.
TEST(KernelSource, BrokenOverrideStopsWithExitTwo) {
  const struct {
    const char* what;
    void (*make)(const std::string& path);
    const char* err;  // the end of stderr
    const char* out;  // in stdout
  } rows[] = {
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       "\nKernel file \"korvix_Kernels.cl\" cannot be read: Is a directory\n", "init_CL(3, 11) failed\n"},
      {"a link to nothing", [](const std::string& p) { ASSERT_EQ(symlink("gone.cl", p.c_str()), 0); },
       "\nKernel file \"korvix_Kernels.cl\" cannot be read: No such file or directory\n", "init_CL(3, 11) failed\n"},
      {"source that does not compile",
       [](const std::string& p) { testutil::write_file(p, "#error this override is compiled\n"); },
       "Error -11: clBuildProgram\n", "this override is compiled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    temp_dir dir;
    row.make(dir.file("korvix_Kernels.cl"));
    const testutil::run_result r = testutil::run_korvix(dir.path(), "-d 11 -tf 1002359 34 38");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    const std::string tail = row.err;
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    EXPECT_TRUE(has(r.out, row.out)) << r.out;
    EXPECT_FALSE(has(r.out, built_in)) << r.out;
    EXPECT_FALSE(testutil::file_exists(dir.file("results.txt")));
  }
}

// The installed tree: the binary, the README and the sample settings, and no
// kernel file, as the binary holds it; the installed binary runs from any folder.
TEST(KernelSource, InstalledProgramRunsWithoutAKernelFile) {
  temp_dir prefix, run_dir;
  const testutil::run_result inst =
      testutil::run_program(prefix.path(), std::string("'") + CMAKE_COMMAND + "' --install '" + KORVIX_BUILD_DIR +
                                               "' --prefix '" + prefix.path() + "'");
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
  EXPECT_TRUE(testutil::file_exists(prefix.file("bin/korvix")));
  EXPECT_EQ(testutil::read_file(prefix.file("share/korvix/korvix.ini")),
            testutil::read_file(std::string(KORVIX_SOURCE_DIR) + "/korvix.ini"));
  EXPECT_TRUE(testutil::file_exists(prefix.file("share/doc/korvix/README.md")));
  EXPECT_FALSE(testutil::file_exists(prefix.file("share/korvix/korvix_Kernels.cl")));

  const testutil::run_result r =
      testutil::run_program(run_dir.path(), "'" + prefix.file("bin/korvix") + "' -d 11 --CLtest");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, built_in)) << r.out;
  EXPECT_FALSE(has(r.err, "clBuildProgram")) << r.err;
}

}  // namespace
