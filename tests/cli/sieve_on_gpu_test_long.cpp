// SieveOnGPU=1 runs the device sieve for every class and finds the same factors.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/test_util.hpp"

namespace {

// The factor lines of a results file, without their order.
std::set<std::string> factor_lines(const std::string& results) {
  std::set<std::string> out;
  std::istringstream in(results);
  for (std::string line; std::getline(in, line);)
    if (line.find(" has a factor: ") != std::string::npos) out.insert(line);
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

TEST(SieveOnGpu, FindsTheSameFactorsAsTheHostSieveAlone) {
  // M1009439 has exactly these factors between 2^40 and 2^42 (every k checked with 2^p mod f).
  const std::string f1 = "M1009439 has a factor: 1762440116441 ", f2 = "M1009439 has a factor: 2214501221567 ";
  std::set<std::string> found[2];
  for (int gpu = 0; gpu <= 1; gpu++) {
    SCOPED_TRACE(gpu ? "SieveOnGPU=1" : "SieveOnGPU=0");
    testutil::temp_dir dir;
    testutil::write_file(dir.file("korvix.ini"),
                         "GridSize=0\nStopAfterFactor=0\nSieveOnGPU=" + std::to_string(gpu) + "\n");
    testutil::run_result r = testutil::run_korvix(dir.path(), "-d 11 -tf 1009439 40 42");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    found[gpu] = factor_lines(testutil::read_file(dir.file("results.txt")));
    ASSERT_EQ(found[gpu].size(), 2u);
    EXPECT_EQ(found[gpu].begin()->rfind(f1, 0), 0u) << *found[gpu].begin();
    EXPECT_EQ(found[gpu].rbegin()->rfind(f2, 0), 0u) << *found[gpu].rbegin();
    // The device sieve reports once per live class of the range (and of the self-test).
    const size_t sieved = count_of(r.out, "\nSieved ");
    if (gpu)
      EXPECT_GE(sieved, 960u);
    else
      EXPECT_EQ(sieved, 0u);
    EXPECT_EQ(count_of(r.out, "sieve init exec status: "), 2 * sieved);
  }
  EXPECT_EQ(found[0], found[1]);
}

}  // namespace
