// --perftest: the report's layout, with and without a device, and its interrupt points.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/interrupted_run.hpp"
#include "support/test_util.hpp"

using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// Fifteen right-aligned columns of 8 characters, the same width that cells() cuts, so each heading
// stands above its figures. A column added here also needs the 15 in cells() and in the "at kiB"
// line changed.
const char* const COUNTS =
    "     256    1000    2000    3000    4000    5000   10000   20000   40000   60000"
    "   80000  100000  200000  500000 1000000";
// Sections 3 to 7 print only a placeholder; check_report expects this block as the very end of the
// output.
const char* const SOON =
    "3. memory copy (MB/s)\n  soon\n4. korvix_cl_63 kernel\n  soon\n5. korvix_cl_71 kernel\n  soon\n"
    "6. barrett_79 kernel\n  soon\n7. barrett_92 kernel\n  soon\n";

// Blank lines inside the text stay as empty strings, but the final newline adds none: "a\n\nb\n"
// gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// 15 cells of `width` characters after a fixed prefix, each matching cell_re.
std::vector<double> cells(const std::string& line, const std::string& prefix, size_t width,
                          const std::string& cell_re) {
  std::vector<double> v;
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << "[" << line << "] does not start with [" << prefix << "]";
  const std::string rest = line.substr(std::min(prefix.size(), line.size()));
  EXPECT_EQ(rest.size(), 15 * width) << "[" << line << "]";
  const std::regex re(cell_re);
  for (size_t i = 0; i + width <= rest.size(); i += width) {
    const std::string cell = rest.substr(i, width);
    EXPECT_TRUE(std::regex_match(cell, re)) << "cell [" << cell << "] of [" << line << "]";
    // atof skips the leading blanks and stops at a percent sign, so "  12.34%" gives 12.34. A cell
    // without a number gives 0, which the callers' greater-than-zero checks then catch.
    v.push_back(std::atof(cell.c_str()));
  }
  return v;
}

// The required leading blank keeps neighbouring figures apart: in 8 characters it leaves room for
// at most 99999.9.
const std::string RATE_CELL = " +[0-9]+\\.[0-9]";
// A minus sign is let through here so that a negative share is still parsed; check_report then
// rejects it by value.
const std::string PERCENT_CELL = " +-?[0-9]+\\.[0-9]{2}%";

// Checks the report from "Perftest" on; returns the number of sieve tests shown.
int check_report(const std::string& out, int iterations, int want_tests) {
  const size_t at = out.find("\n\nPerftest\n\n");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return 0;
  // Skips the two newlines before the title, so that "Perftest" is the first line of rep.
  const std::string rep = out.substr(at + 2);
  const std::vector<std::string> l = lines_of(rep);
  size_t i = 0;
  // Hands out one line per call, so the order of the checks below is the order of the report and a
  // call added or dropped shifts all later ones. Past the end it returns a marker text, which
  // makes a truncated report fail by comparison rather than read out of bounds.
  auto next = [&]() -> std::string { return i < l.size() ? l[i++] : std::string("<end of output>"); };

  EXPECT_EQ(next(), "Perftest");
  EXPECT_EQ(next(), "");
  EXPECT_TRUE(std::regex_match(next(), std::regex("Generate list of the first 10\\^6 primes: [0-9]+\\.[0-9]{2} ms")));
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), "1. Sieve-Init (once per class, 960 times per test, avg. for " + std::to_string(iterations) +
                        " iterations)");
  // These are regex fragments, hence the escaped bracket. The blanks after the colon shrink as the
  // number grows, which keeps the times in one column.
  for (const char* c :
       {"5000\\):    ", "20000\\):   ", "80000\\):   ", "200000\\):  ", "500000\\):  ", "1000000\\): "}) {
    const std::string line = next();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string("\tInit_class\\(sieveprimes=") + c + "[ 0-9]{2,}[0-9]\\.[0-9]{2} ms")))
        << "[" << line << "]";
  }
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), "2. Sieve (M/s)");
  EXPECT_EQ(next(),
            "Sieve size is fixed at compile time, cannot test with variable sizes. Just running 3 fixed tests.");
  EXPECT_EQ(next(), "");
  EXPECT_EQ(next(), std::string("SievePrimes:") + COUNTS);
  EXPECT_EQ(next(), "SieveSizeLimit");
  std::vector<std::vector<double>> rows;
  // Looks at the line without consuming it, so the first line that is no sieve row is left for the
  // next check. An interrupted run prints fewer rows, which is why the expected number is a
  // parameter.
  while (i < l.size() && l[i].rfind("    36 kiB  ", 0) == 0)
    rows.push_back(cells(next(), "    36 kiB  ", 8, RATE_CELL));
  EXPECT_EQ(static_cast<int>(rows.size()), want_tests);
  EXPECT_EQ(next(), "Best SieveSizeLimit for");
  EXPECT_EQ(next(), std::string("SievePrimes:") + COUNTS);
  // With a single sieve size, 36 is the best in all fifteen columns.
  std::string kib = "at kiB:     ";
  for (int c = 0; c < 15; c++) kib += "      36";
  EXPECT_EQ(next(), kib);
  const std::vector<double> best = cells(next(), "max M/s:    ", 8, RATE_CELL);
  // The best rate of a column is the largest of its rows: 101.2, 99.8 and 100.5 must give 101.2.
  // Both sides are parsed from text with one decimal, so they can be compared as equal doubles.
  for (size_t c = 0; c < best.size() && !rows.empty(); c++) {
    double m = 0;
    for (const auto& r : rows)
      if (c < r.size()) m = std::max(m, r[c]);
    EXPECT_DOUBLE_EQ(best[c], m) << "column " << c;
    EXPECT_GT(best[c], 0.0) << "column " << c;
  }
  for (double share : cells(next(), "Sieved out: ", 8, PERCENT_CELL)) {
    EXPECT_GT(share, 0.0);
    EXPECT_LT(share, 100.0);
  }
  EXPECT_EQ(next(), "");
  // Compares the tail of the report; the min stops the unsigned subtraction from wrapping when the
  // report is shorter than SOON.
  EXPECT_EQ(rep.substr(rep.size() - std::min(rep.size(), std::string(SOON).size())), SOON);
  EXPECT_NE(rep.find(std::string("\n\n") + SOON), std::string::npos);
  return static_cast<int>(rows.size());
}

// Small blocks keep the runs short: VectorSize 1 and the smallest GridSize.
const char* const FAST_INI = "VectorSize=1\nGridSize=0\n";

TEST(Perftest, OneIterationOnTheDevice) {
  temp_dir d;
  write_file(d.file("korvix.ini"), FAST_INI);
  const auto r = run_korvix(d.path(), "-d 11 --perftest 1");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  check_report(r.out, 1, 3);
}

// No driver (the ICD loader pointed at an empty folder): the sieve is timed
// anyway, and the exit code says the device did not start.
TEST(Perftest, RunsWithoutADeviceAndExitsTwo) {
  temp_dir d, vendors;
  write_file(d.file("korvix.ini"), FAST_INI);
  const auto r =
      testutil::run_program(d.path(), "OCL_ICD_VENDORS='" + vendors.path() + "' '" + KORVIX_BIN + "' --perftest 2");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  // No -d is given, so the device number in the message is 0.
  EXPECT_NE(r.out.find("init_CL(3, 0) failed\n"), std::string::npos) << r.out;
  check_report(r.out, 2, 3);
}

TEST(Perftest, InterruptDuringSectionOneEndsWithExitCodeOne) {
  temp_dir d;
  write_file(d.file("korvix.ini"), FAST_INI);
  // The signal is sent once the section's heading has appeared; 300 iterations keep the section
  // busy long enough for it to arrive there.
  const auto r = testutil::run_korvix_interrupted(d.path(), {"-d", "11", "--perftest", "300"}, "1. Sieve-Init", SIGINT);
  ASSERT_TRUE(r.marker_seen) << r.run.out << r.run.err;
  EXPECT_EQ(r.run.exit_code, 1) << r.run.out;
  EXPECT_NE(r.run.out.find("korvix will exit once the current test is finished."), std::string::npos) << r.run.out;
  // Section 1 completes, section 2 never starts.
  EXPECT_NE(r.run.out.find("\tInit_class(sieveprimes=1000000): "), std::string::npos) << r.run.out;
  EXPECT_EQ(r.run.out.find("2. Sieve (M/s)"), std::string::npos) << r.run.out;
}

TEST(Perftest, InterruptDuringSectionTwoStillPrintsTheSummary) {
  temp_dir d;
  write_file(d.file("korvix.ini"), FAST_INI);
  const auto r =
      testutil::run_korvix_interrupted(d.path(), {"-d", "11", "--perftest", "4"}, "\nSieveSizeLimit", SIGINT);
  ASSERT_TRUE(r.marker_seen) << r.run.out << r.run.err;
  // Unlike an interrupt in section 1, this one still ends with exit code 0.
  EXPECT_EQ(r.run.exit_code, 0) << r.run.out;
  // The handler's notice lands somewhere inside the report: take it out.
  std::string out = r.run.out;
  const std::string notice =
      "\nkorvix will exit once the current test is finished.\npress ^C again to exit immediately\n";
  const size_t at = out.find(notice);
  // Without the notice there would be nothing to cut out, and erase at npos would throw.
  ASSERT_NE(at, std::string::npos) << out;
  out.erase(at, notice.size());
  // The signal lands in the first test; it is finished, the other two are skipped.
  check_report(out, 4, 1);
}

}  // namespace
