// The kernels checked while they run, through the real binary: a residue
// the host reads altered once makes the class run again and the range ends
// with its factors exact; altered every time, the device stops, nothing of
// the range is recorded and the assignment stays. Both sieve modes, both
// number forms and both shapes of the arithmetic.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_e2e_util.hpp"
#include "support/test_util.hpp"

using testutil::file_exists;
using testutil::read_file;
using testutil::temp_dir;
using testutil::write_file;

namespace {

struct range_case {
  const char* line;  // the work-file line
  const char* name;  // the number in messages
  uint64_t p;
  int bit_min, bit_max;
  bool wagstaff;
  bool gpu_sieve;
};

// Ranges with known factors: below 2^64 (64-bit shape), and from 2^64 up for a
// 57-bit exponent (three limbs).
const range_case cases[] = {
    {"Factor=1002359,34,40\n", "M1002359", 1002359, 34, 40, false, false},
    {"Factor=1002359,34,40\n", "M1002359", 1002359, 34, 40, false, true},
    {"WagstaffFactor=1000159,33,37\n", "W1000159", 1000159, 33, 37, true, false},
    {"WagstaffFactor=1000159,33,37\n", "W1000159", 1000159, 33, 37, true, true},
    {"Factor=72057595619680337,64,76\n", "M72057595619680337", 72057595619680337ull, 64, 76, false, false},
    {"Factor=72057595619680337,64,76\n", "M72057595619680337", 72057595619680337ull, 64, 76, false, true},
};
constexpr size_t CASES = sizeof cases / sizeof cases[0];

struct fault_runs {
  temp_dir dirs[CASES];
  testutil::run_result runs[CASES];
};

// Every case in its own folder, side by side, under KORVIX_TEST_RESIDUE_FAULT=mode.
void run_all(fault_runs& r, const char* mode) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < CASES; i++) {
    const range_case& c = cases[i];
    write_file(r.dirs[i].file("korvix.ini"), e2e::settings({{"GPUSieve", c.gpu_sieve ? "1" : "0"},
                                                            {"GPUSievePrimes", "5000"},
                                                            {"GPUSieveSize", "1"},
                                                            {"StopAfterFactor", "0"}}));
    write_file(r.dirs[i].file("worktodo.txt"), c.line);
    threads.emplace_back([&r, i, mode] {
      r.runs[i] = testutil::run_program(
          r.dirs[i].path(), std::string("env KORVIX_TEST_RESIDUE_FAULT=") + mode + " '" + KORVIX_BIN + "' -d 11");
    });
  }
  for (auto& t : threads) t.join();
}

std::string label(const range_case& c) {
  return std::string(c.name) + (c.gpu_sieve ? " GPUSieve=1" : " GPUSieve=0");
}

// One altered residue: the class is done again once and every factor of the
// range is reported exactly once.
void expect_one_redo_and_exact_factors(const fault_runs& r) {
  for (size_t i = 0; i < CASES; i++) {
    const range_case& c = cases[i];
    const auto& run = r.runs[i];
    ASSERT_EQ(run.exit_code, 0) << label(c) << "\n" << run.out << run.err;
    const std::string redo = std::string("WARNING: the residue check of class ");
    EXPECT_EQ(e2e::count_of(run.out, redo), 1) << label(c) << "\n" << run.out;
    const size_t redo_at = run.out.find(redo);
    ASSERT_NE(redo_at, std::string::npos);
    const std::string line = run.out.substr(redo_at, run.out.find('\n', redo_at) - redo_at);
    EXPECT_NE(line.find(std::string(" of ") + c.name + " failed: for k="), std::string::npos) << line;
    EXPECT_NE(line.find("; doing the class again"), std::string::npos) << line;
    EXPECT_EQ(run.out.find("computes wrong residues"), std::string::npos) << label(c);

    const std::string results = read_file(r.dirs[i].file("results.txt"));
    const auto expected = e2e::factors_in_range(c.p, c.bit_min, c.bit_max, c.wagstaff);
    ASSERT_FALSE(expected.empty()) << label(c);
    std::multiset<std::string> reported;
    for (const std::string& l : e2e::lines_of(results)) {
      const size_t at = l.find(" has a factor: ");
      if (at != std::string::npos) reported.insert(l.substr(at + 15, l.find(' ', at + 15) - at - 15));
    }
    EXPECT_EQ(reported, std::multiset<std::string>(expected.begin(), expected.end())) << label(c) << "\n" << results;
    EXPECT_NE(results.find("found " + std::to_string(expected.size()) + " factor"), std::string::npos) << results;
    EXPECT_EQ(read_file(r.dirs[i].file("worktodo.txt")), "") << label(c);
  }
}

}  // namespace

TEST(ResidueCheck, OneWrongResidueRedoesTheClassAndTheRangeFinishesExact) {
  fault_runs r;
  run_all(r, "once");
  expect_one_redo_and_exact_factors(r);
}

// The last launch of a class has no read of its own: its check comes from
// the read of the result buffer that ends the class, and is caught there.
TEST(ResidueCheck, AWrongResidueInAClassesLastLaunchIsCaughtFromTheClassEnd) {
  fault_runs r;
  run_all(r, "last");
  expect_one_redo_and_exact_factors(r);
}

TEST(ResidueCheck, AlwaysWrongResiduesStopTheDeviceAndKeepTheAssignment) {
  fault_runs r;
  run_all(r, "always");
  for (size_t i = 0; i < CASES; i++) {
    const range_case& c = cases[i];
    const auto& run = r.runs[i];
    EXPECT_EQ(run.exit_code, 1) << label(c) << "\n" << run.out << run.err;
    EXPECT_EQ(e2e::count_of(run.out, "WARNING: the residue check of class "), 1) << label(c) << "\n" << run.out;
    EXPECT_EQ(e2e::count_of(run.out, "ERROR: the residue check of class "), 1) << label(c) << "\n" << run.out;
    EXPECT_NE(run.out.find(" computes wrong residues: run the self-test (-st), lower the clock or improve the "
                           "cooling\n"),
              std::string::npos)
        << run.out;
    char kept[160];
    std::snprintf(kept, sizeof kept,
                  "ERROR: no result is recorded for %s from 2^%d to 2^%d; the work stays to be done\n", c.name,
                  c.bit_min, c.bit_max);
    EXPECT_NE(run.out.find(kept), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("tf(): total time spent"), std::string::npos) << label(c);

    const std::string results =
        file_exists(r.dirs[i].file("results.txt")) ? read_file(r.dirs[i].file("results.txt")) : "";
    EXPECT_EQ(results.find("no factor for"), std::string::npos) << results;
    EXPECT_EQ(results.find("found "), std::string::npos) << results;
    EXPECT_EQ(results.find("has a factor"), std::string::npos) << results;
    const std::string json =
        file_exists(r.dirs[i].file("results.json.txt")) ? read_file(r.dirs[i].file("results.json.txt")) : "";
    EXPECT_EQ(json, "") << label(c);
    EXPECT_EQ(read_file(r.dirs[i].file("worktodo.txt")), c.line) << label(c);
  }
}

// The self-test's classes are checked as well: a device that computes wrong
// residues fails it at the first test.
TEST(ResidueCheck, TheSelfTestIsCheckedToo) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  const auto run = testutil::run_program(
      dir.path(), std::string("env KORVIX_TEST_RESIDUE_FAULT=always '") + KORVIX_BIN + "' -d 11 -st");
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(" computes wrong residues: run the self-test (-st)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Error exit as selftest failed"), std::string::npos) << run.out;
}
