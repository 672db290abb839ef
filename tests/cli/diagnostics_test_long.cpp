/*
 * Runs the program's two timing self-checks, --timertest and --sleeptest, and checks the shape of
 * their reports. Measured times differ from run to run, so the tests match patterns and compare
 * the numbers only by order and lower bounds. Each test works in its own temporary folder and
 * shares no state with the other.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/test_util.hpp"

using testutil::run_korvix;

// Both modes need neither a settings file nor a device.
TEST(DiagnosticModes, TimerTest) {
  testutil::temp_dir dir;
  // The bad setting, the device number and the unknown -x must all go unnoticed: stderr stays
  // empty.
  testutil::write_file(dir.file("korvix.ini"), "NumStreams=abc\n");
  auto r = run_korvix(dir.path(), "-d 99 --timertest -x");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  std::regex shape(
      "checking timer functions\n"
      "  [0-9]+ time measurements within ten seconds\n"
      "  negative steps: 0\n"
      "  zero steps:     [0-9]+\n"
      "  positive steps: [0-9]+\n"
      "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
      "  biggest time step:             [0-9]+usec\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("  ([0-9]+) time measurements")));
  EXPECT_GT(std::stoull(m[1]), 1000u);
}

TEST(DiagnosticModes, SleepTest) {
  testutil::temp_dir dir;
  auto r = run_korvix(dir.path(), "--sleeptest");
  EXPECT_EQ(r.exit_code, 0);
  std::regex line("my_usleep\\( *([0-9]+)\\): t_min = +([0-9]+)us, t_max = +([0-9]+)us, t_avg = +([0-9]+)us");
  // The requested sleep doubles on each line, from 1000 to 128000 over eight lines.
  unsigned expect_d = 1000;
  int lines = 0;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string text = r.out.substr(pos, end - pos);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    // 17 characters are "my_usleep(", a field six wide and ")"; 1000 gets two leading spaces.
    EXPECT_EQ(text.substr(0, 17),
              "my_usleep(" + std::string(6 - std::to_string(expect_d).size(), ' ') + std::to_string(expect_d) + ")");
    unsigned long long t_min = std::stoull(m[2]), t_max = std::stoull(m[3]), t_avg = std::stoull(m[4]);
    EXPECT_GE(t_min, expect_d);  // never shorter than asked
    EXPECT_LE(t_min, t_avg);
    EXPECT_LE(t_avg, t_max);
    expect_d *= 2;
    lines++;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 8);
}
