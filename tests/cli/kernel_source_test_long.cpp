// A whole range from a folder without a kernel file, and again with an
// override file: the same factors either way (two full runs: a long test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_util.hpp"

namespace {

const std::string built_in = "Kernel source: built in\n";
const std::string override_in_use =
    "Kernel source: korvix_Kernels.cl in the working directory (overrides the built-in source)\n";

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The factors of the results file's factor lines.
std::set<std::string> factors(const std::string& results) {
  const std::string mark = " has a factor: ";
  std::set<std::string> found;
  std::istringstream in(results);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    const size_t from = at + mark.size();
    found.insert(line.substr(from, line.find(' ', from) - from));
  }
  return found;
}

using testutil::temp_dir;

}  // namespace

// A folder with nothing in it: no kernel file, no settings file, no work file.
TEST(KernelSource, RunsFromAnEmptyFolderAndAnOverrideFindsTheSameFactors) {
  const std::string job = "-d 11 -tf 1002359 34 38";
  temp_dir bare;
  const testutil::run_result r = testutil::run_korvix(bare.path(), job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testutil::count_of(r.out, built_in), 1) << r.out;
  EXPECT_FALSE(has(r.out, override_in_use));
  // The two factors of M1002359 between 2^34 and 2^38.
  const std::set<std::string> found = factors(testutil::read_file(bare.file("results.txt")));
  EXPECT_EQ(found, (std::set<std::string>{"237005780833", "51793894249"}));

  temp_dir with_file;
  testutil::write_file(with_file.file("korvix_Kernels.cl"), testutil::read_file(KORVIX_KERNEL_FILE));
  const testutil::run_result o = testutil::run_korvix(with_file.path(), job);
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_EQ(testutil::count_of(o.out, override_in_use), 1) << o.out;
  EXPECT_FALSE(has(o.out, built_in));
  EXPECT_EQ(factors(testutil::read_file(with_file.file("results.txt"))), found);
}

