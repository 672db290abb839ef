// Runs on two devices at once (the CPU driver shows two with POCL_DEVICES):
// exact factors in both sieve modes with work on both devices, a device that
// fails mid-run, hard kills between runs on one and on two devices, and the
// -d lists korvix refuses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "support/engine_e2e_util.hpp"
#include "support/interrupted_run.hpp"
#include "support/test_util.hpp"

using testutil::file_exists;
using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

constexpr uint32_t P = 1002359;

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("POCL_DEVICES");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("POCL_DEVICES", "pthread pthread", 1);
  }
  void TearDown() override {
    if (had_)
      setenv("POCL_DEVICES", old_.c_str(), 1);
    else
      unsetenv("POCL_DEVICES");
    unsetenv("KORVIX_TEST_DEVICE_FAULT");
    unsetenv("KORVIX_TEST_RESIDUE_FAULT");
    unsetenv("KORVIX_TEST_RESIDUE_FAULT_DEVICE");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Every factor of the range exactly once and nothing else.
void expect_exact(const std::string& results, int bit_min, int bit_max) {
  const auto expected = e2e::factors_in_range(P, bit_min, bit_max);
  ASSERT_FALSE(expected.empty());
  const auto reported = e2e::factor_set(e2e::factor_records(results), P);
  EXPECT_EQ(reported.size(), expected.size()) << results;
  for (const auto& f : expected) EXPECT_EQ(reported.count(f), 1u) << f << "\n" << results;
}

// The classes the tally line of device n gives, -1 when there is none.
int tally_of(const std::string& out, int n) {
  const std::regex line("\n  device " + std::to_string(n) + ": ([0-9]+) classes, [0-9.]+ M candidates/s\n");
  std::smatch m;
  return std::regex_search(out, m, line) ? std::stoi(m[1]) : -1;
}

TEST_F(Devices, BothDevicesShareARangeExactlyInBothSieveModes) {
  for (const char* gpu_sieve : {"0", "1"}) {
    SCOPED_TRACE(std::string("GPUSieve=") + gpu_sieve);
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings({{"GPUSieve", gpu_sieve}}));
    const auto r = run_korvix(dir.path(), "-d 11,12 -tf 1002359 34 40");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_exact(read_file(dir.file("results.txt")), 34, 40);
    const int on11 = tally_of(r.out, 11), on12 = tally_of(r.out, 12);
    EXPECT_GT(on11, 0) << r.out;
    EXPECT_GT(on12, 0) << r.out;
    EXPECT_EQ(on11 + on12, 960);
    // each progress line names its device; one summary for the range
    EXPECT_NE(r.out.find("  device 12\n"), std::string::npos);
    EXPECT_EQ(e2e::progress_classes(r.out).size(), 960u);
    EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "found "), 1);
  }
}

TEST_F(Devices, AFailingDeviceLeavesItsClassesToTheOther) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  setenv("KORVIX_TEST_DEVICE_FAULT", "12", 1);
  const auto r = run_korvix(dir.path(), "-d 11,12 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_exact(read_file(dir.file("results.txt")), 34, 40);
  EXPECT_NE(r.out.find("ERROR: device 12 failed on class "), std::string::npos) << r.out;
  EXPECT_EQ(tally_of(r.out, 12), 3) << "only the classes before the fault count";
  EXPECT_EQ(tally_of(r.out, 11), 957);
  EXPECT_EQ(e2e::progress_classes(r.out).size(), 960u);
}

TEST_F(Devices, NoDeviceLeftEndsTheRunAndKeepsTheAssignment) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "1"}}));
  write_file(dir.file("worktodo.txt"), "Factor=1002359,34,40\n");
  setenv("KORVIX_TEST_DEVICE_FAULT", "11,12", 1);
  const auto r = run_korvix(dir.path(), "-d 11,12");
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ERROR: device 11 failed on class "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: device 12 failed on class "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: no device left to work on\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,34,40\n");
  EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "found "), 0) << "no summary for an unfinished range";
}

// The residue check on several devices: a class that fails once runs again
// and the range is summarised; a device whose class fails twice is named and
// stopped, its class goes to the other device; with none left nothing of the
// range is recorded and the assignment stays.
TEST_F(Devices, ResidueFaultsStopOnlyTheDeviceThatComputesWrong) {
  const std::string wrong =
      " computes wrong residues: run the self-test (-st), lower the clock or improve the cooling\n";
  {
    SCOPED_TRACE("once");
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings({{"GPUSieve", "1"}}));
    setenv("KORVIX_TEST_RESIDUE_FAULT", "once", 1);
    const auto r = run_korvix(dir.path(), "-d 11,12 -tf 1002359 34 40");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(e2e::count_of(r.out, "WARNING: the residue check of class "), 1) << r.out;
    EXPECT_EQ(r.out.find("computes wrong residues"), std::string::npos) << r.out;
    expect_exact(read_file(dir.file("results.txt")), 34, 40);
    EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "found "), 1);
    EXPECT_EQ(tally_of(r.out, 11) + tally_of(r.out, 12), 960) << "the redone class counts once";
  }
  {
    SCOPED_TRACE("always on device 12");
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings());
    setenv("KORVIX_TEST_RESIDUE_FAULT", "always", 1);
    setenv("KORVIX_TEST_RESIDUE_FAULT_DEVICE", "12", 1);
    const auto r = run_korvix(dir.path(), "-d 11,12 -tf 1002359 34 40");
    unsetenv("KORVIX_TEST_RESIDUE_FAULT_DEVICE");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(e2e::count_of(r.out, "ERROR: the residue check of class "), 1) << r.out;
    EXPECT_EQ(e2e::count_of(r.out, wrong), 1) << r.out;
    EXPECT_NE(r.out.find("ERROR: device 12 failed on class "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no result is recorded"), std::string::npos) << r.out;
    EXPECT_EQ(tally_of(r.out, 12), 0) << r.out;
    EXPECT_EQ(tally_of(r.out, 11), 960) << r.out;
    expect_exact(read_file(dir.file("results.txt")), 34, 40);
    EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "found "), 1);
  }
  {
    SCOPED_TRACE("always on both");
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "1"}}));
    write_file(dir.file("worktodo.txt"), "Factor=1002359,34,40\n");
    setenv("KORVIX_TEST_RESIDUE_FAULT", "always", 1);
    const auto r = run_korvix(dir.path(), "-d 11,12");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(e2e::count_of(r.out, wrong), 2) << r.out;
    EXPECT_NE(r.out.find("ERROR: device 11 failed on class "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: device 12 failed on class "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: no device left to work on\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: no result is recorded for M1002359 from 2^34 to 2^40; the work stays to be done\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,34,40\n");
    EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "found "), 0);
    EXPECT_EQ(read_file(dir.file("results.txt")).find(" has a factor: "), std::string::npos);
  }
}

// Hard kills, alternating between two devices and one, lose nothing: the
// checkpoint of a two-device run resumes on one device and the other way round.
TEST_F(Devices, KillLoopOverOneAndTwoDevicesLosesNothing) {
  temp_dir dir;
  // A checkpoint every ten classes: a time rule would let a fast run's 200
  // classes go by without one, and the loop would never get past them.
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "10"}}));
  write_file(dir.file("worktodo.txt"), "Factor=1002359,20,40\n");
  const char* lists[] = {"-d 11,12", "-d 11", "-d 11,12", "-d 12"};
  bool beyond_seen = false;
  for (int run = 0; run < 40 && read_file(dir.file("worktodo.txt")) != ""; run++) {
    int lines = 0;
    const auto r = testutil::run_korvix_signal_at_line(
        dir.path(), lists[run % 4],
        [&lines](const std::string& line) { return line.rfind("cls ", 0) == 0 && ++lines >= 200; }, SIGKILL);
    const std::string ckp = file_exists(dir.file("M1002359.ckp")) ? read_file(dir.file("M1002359.ckp")) : "";
    const size_t at = ckp.find("\nfinished ");
    if (at != std::string::npos) {
      beyond_seen = true;
      // the line names live classes only: at most 960 of them, beside its check word
      std::istringstream words(ckp.substr(at + 10, ckp.find('\n', at + 1) - at - 10));
      int n = 0;
      for (std::string w; words >> w;) n++;
      EXPECT_LE(n - 1, 960) << ckp;
    }
    if (r.exit_code == 0) break;
    ASSERT_EQ(r.exit_code, -1) << r.out << r.err;
  }
  ASSERT_EQ(read_file(dir.file("worktodo.txt")), "");
  expect_exact(read_file(dir.file("results.txt")), 20, 40);
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp")));
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp.bu")));
  (void)beyond_seen;  // out-of-order finishes depend on timing; the resume is what counts
}

TEST_F(Devices, DeviceListErrorsAreRefusedNamingTheItem) {
  struct bad {
    const char* list;
    const char* message;
  } cases[] = {
      {"11,", "ERROR: -d 11,: empty item in the device list\n"},
      {"11,,12", "ERROR: -d 11,,12: empty item in the device list\n"},
      {"11,x2", "ERROR: -d 11,x2: \"x2\" is not a device number\n"},
      {"11,10", "ERROR: -d 11,10: \"10\" is not a device number\n"},
      {"11,11", "ERROR: -d 11,11: device 11 is named twice\n"},
      {"11,19", "ERROR: -d: there is no device 19\n"},
  };
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  for (const bad& c : cases) {
    SCOPED_TRACE(c.list);
    const auto r = run_korvix(dir.path(), std::string("-d ") + c.list + " -tf 1002359 34 40");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
  }
}

}  // namespace
