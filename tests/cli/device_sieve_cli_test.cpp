// Whole runs with GPUSieve=1: the factors the host sieve's runs find, the
// records naming the fed kernels, ranges that end at k_max, the class rules
// around them (StopAfterFactor, interrupt, resume across modes) and a device
// that cannot run the mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include "engine/tf.hpp"
#include "files/checkpoint.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/interrupted_run.hpp"
#include "support/test_util.hpp"

using testutil::file_exists;
using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// M1002359 has the factors 51793894249 (class 2736) and 237005780833 (class
// 2724) from 2^34 to 2^40; class 201 holds one above 2^40, within reach of the
// host sieve's last block of the class, which stops at k_max all the same.
constexpr uint32_t P = 1002359;

std::map<std::string, std::string> with_gpu_sieve(int on, std::map<std::string, std::string> extra = {}) {
  extra["GPUSieve"] = std::to_string(on);
  extra["GPUSievePrimes"] = "5000";
  extra["GPUSieveSize"] = "1";
  return extra;
}

TEST(GpuSieveRun, FindsTheHostSievesFactorsOfTheRangeAndNothingBeyond) {
  temp_dir host, dev;
  write_file(host.file("korvix.ini"), e2e::settings(with_gpu_sieve(0)));
  write_file(dev.file("korvix.ini"), e2e::settings(with_gpu_sieve(1)));
  const auto h = run_korvix(host.path(), "-d 11 -tf 1002359 34 40");
  const auto d = run_korvix(dev.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(h.exit_code, 0) << h.out << h.err;
  ASSERT_EQ(d.exit_code, 0) << d.out << d.err;

  const auto host_recs = e2e::factor_records(read_file(host.file("results.txt")));
  const auto dev_recs = e2e::factor_records(read_file(dev.file("results.txt")));
  const auto in_range = e2e::factors_in_range(P, 34, 40);
  ASSERT_EQ(in_range, (std::set<std::string>{"237005780833", "51793894249"}));
  for (const auto& set : {e2e::factor_set(dev_recs, P), e2e::factor_set(host_recs, P)}) {
    EXPECT_EQ(std::set<std::string>(set.begin(), set.end()), in_range);
    EXPECT_EQ(set.size(), in_range.size()) << "a factor reported twice";
  }

  for (const auto& rec : dev_recs) EXPECT_EQ(rec.tail, "[TF:34:40:korvix 0.12-Win korvix_cl_63_gs]");
  for (const auto& rec : host_recs) EXPECT_EQ(rec.tail, "[TF:34:40:korvix 0.12-Win korvix_cl_63]");
  EXPECT_NE(read_file(dev.file("results.txt"))
                .find("found 2 factors for M1002359 from 2^34 to 2^40 [korvix 0.12-Win korvix_cl_63_gs_16]\n"),
            std::string::npos);
  EXPECT_NE(d.out.find("Using kernel \"korvix_cl_63_gs\"\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("  GPUSieve                  yes\n"), std::string::npos) << d.out;
  // StopAfterFactor 1: every live class still runs, each once and in order
  const auto classes = e2e::progress_classes(d.out);
  EXPECT_EQ(classes.size(), 960u);
  for (size_t i = 1; i < classes.size(); i++) ASSERT_LT(classes[i - 1], classes[i]);
}

TEST(GpuSieveRun, StopAfterFactorTwoEndsAfterTheRangesFirstFactorClass) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings(with_gpu_sieve(1, {{"StopAfterFactor", "2"}})));
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string results = read_file(dir.file("results.txt"));
  const auto recs = e2e::factor_records(results);
  ASSERT_EQ(recs.size(), 1u) << results;
  EXPECT_EQ(recs[0].factor, "237005780833");
  EXPECT_EQ(recs[0].tail, "[TF:34:40*:korvix 0.12-Win korvix_cl_63_gs]");
  EXPECT_EQ(e2e::progress_classes(r.out).back(), 2724) << "class 201's factor lies beyond the range";
  EXPECT_NE(results.find("found 1 factor for M1002359 from 2^34 to 2^40 (partially tested)"), std::string::npos);
}

// M1303573 has two factors in class 1088 from 2^31 to 2^37: 2836574849
// (k = 1088, the class's first candidate) and 75106661969 (k = 28808), and no
// other in the range. Both come back from the one class, in both modes.
TEST(GpuSieveRun, SeveralFactorsInOneClass) {
  const uint32_t p = 1303573;
  const std::set<std::string> want = {"2836574849", "75106661969"};
  ASSERT_EQ(e2e::factors_in_range(p, 31, 37), want);
  for (int on : {1, 0}) {
    SCOPED_TRACE(on ? "device sieve" : "host sieve");
    temp_dir dir;
    write_file(dir.file("korvix.ini"), e2e::settings(with_gpu_sieve(on)));
    const auto r = run_korvix(dir.path(), "-d 11 -tf 1303573 31 37");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string results = read_file(dir.file("results.txt"));
    const auto recs = e2e::factor_records(results);
    const auto got = e2e::factor_set(recs, p);
    for (const auto& f : want) EXPECT_EQ(got.count(f), 1u) << f << "\n" << results;
    // both stop at k_max: the third factor, at 2^46, is within the host sieve's last block
    EXPECT_EQ(recs.size(), 2u) << results;
    EXPECT_NE(results.find(std::string("found 2 factors for M1303573 from 2^31 to 2^37 [korvix 0.12-Win korvix_cl_63") +
                           (on ? "_gs_16]\n" : "_16]\n")),
              std::string::npos)
        << results;
  }
}

// A factor in the last live class (4612) of M452191739 from 2^62 to 2^63, and
// one in the first (0) of M58909091 from 2^69 to 2^70. A checkpoint after
// class 4611 leaves only the last; StopAfterFactor 2 ends the other after
// its first class.
TEST(GpuSieveRun, FactorsInTheFirstAndTheLastLiveClass) {
  struct {
    const char* args;
    uint32_t p;
    int bit_min;
    int32_t resume_after;  // -1: no checkpoint
    const char* factor;
    const char* kernel;
    int only_class;
  } cases[] = {
      {"-d 11 -tf 452191739 62 63", 452191739, 62, 4611, "7361185286558223137", "barrett15_75_gs", 4612},
      {"-d 11 -tf 58909091 69 70", 58909091, 69, -1, "619875475096757953921", "korvix_cl_barrett79_gs", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    temp_dir dir;
    write_file(dir.file("korvix.ini"),
               e2e::settings(with_gpu_sieve(1, {{"Checkpoints", "1"}, {"StopAfterFactor", "2"}})));
    if (c.resume_after >= 0) {
      testutil::scoped_cwd cwd(dir.path());
      checkpoint_write(test_range(mersenne_form(), c.p, c.bit_min, c.bit_min + 1), c.resume_after, 0);
    }
    const auto r = run_korvix(dir.path(), c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto recs = e2e::factor_records(read_file(dir.file("results.txt")));
    ASSERT_EQ(recs.size(), 1u) << read_file(dir.file("results.txt"));
    EXPECT_EQ(recs[0].factor, c.factor);
    EXPECT_NE(recs[0].tail.find(c.kernel), std::string::npos) << recs[0].tail;
    EXPECT_EQ(e2e::progress_classes(r.out), std::vector<int>{c.only_class});
  }
}

// Ranges that end above 2^64 sieve ten times as deep; the progress line's
// SievePrimes field shows the depth in use.
TEST(GpuSieveRun, RangesAbove64BitsSieveTenTimesDeeper) {
  struct {
    const char* args;
    uint32_t p;
    int bit_min;
    int32_t resume_after;
    const char* depth;
  } cases[] = {
      {"-d 11 -tf 452191739 62 63", 452191739, 62, 4611, "depth 5000\n"},
      {"-d 11 -tf 58909091 69 70", 58909091, 69, -1, "depth 50000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    temp_dir dir;
    write_file(dir.file("korvix.ini"),
               e2e::settings(
                   with_gpu_sieve(1, {{"Checkpoints", "1"}, {"StopAfterFactor", "2"}, {"PrintFormat", "depth %s"}})));
    if (c.resume_after >= 0) {
      testutil::scoped_cwd cwd(dir.path());
      checkpoint_write(test_range(mersenne_form(), c.p, c.bit_min, c.bit_min + 1), c.resume_after, 0);
    }
    const auto r = run_korvix(dir.path(), c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string out = r.out;
    for (std::string::size_type at; (at = out.find("depth  ")) != std::string::npos;) out.erase(at + 6, 1);
    EXPECT_NE(out.find(c.depth), std::string::npos) << r.out;
  }
}

// SieveOnGPU's steps keep printing their buffers for every class, and the
// pass still takes the device-fed path.
TEST(GpuSieveRun, SieveOnGpuDumpsBesideTheDeviceFedPass) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"),
             e2e::settings(with_gpu_sieve(1, {{"SieveOnGPU", "1"}, {"StopAfterFactor", "2"}, {"Checkpoints", "1"}})));
  {
    testutil::scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(mersenne_form(), P, 34, 40), 2700, 0);
  }
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto classes = e2e::progress_classes(r.out);
  ASSERT_FALSE(classes.empty());
  EXPECT_EQ(classes.back(), 2724);
  const std::string run = r.out.substr(r.out.find("Starting trial factoring"));
  EXPECT_EQ(e2e::count_of(run, "sieve init exec status: "), 2 * static_cast<int>(classes.size()));
  EXPECT_EQ(e2e::count_of(run, "\nsave (4): "), static_cast<int>(classes.size()));
  const auto recs = e2e::factor_records(read_file(dir.file("results.txt")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].factor, "237005780833");
  EXPECT_EQ(recs[0].tail, "[TF:34:40*:korvix 0.12-Win korvix_cl_63_gs]");
}

// SIGINT once the progress line of the `at`-th class has been read. The lines
// are padded so that the pipe holds few of them: the program stops within
// that many classes of the marker however fast it runs.
testutil::run_result interrupt_after_classes(const std::string& dir, const std::string& args, int at) {
  const std::string marker = "|" + std::to_string(at) + "|";
  return testutil::run_korvix_signal_at_line(
      dir, args, [&marker](const std::string& line) { return line.find(marker) != std::string::npos; }, SIGINT);
}

TEST(GpuSieveRun, InterruptedRangeResumesInTheOtherMode) {
  // 400 bytes a line: 64 KiB of pipe hold about 160 classes, so a run
  // interrupted at its 100th class stops before class 2724 (the 567th).
  const std::string format = "cls %C|%c|" + std::string(390, '.');
  for (int first_mode : {1, 0}) {
    SCOPED_TRACE("interrupted with GPUSieve=" + std::to_string(first_mode));
    temp_dir dir;
    write_file(dir.file("worktodo.txt"), "Factor=1002359,34,40\n");
    write_file(dir.file("korvix.ini"),
               e2e::settings(with_gpu_sieve(
                   first_mode, {{"Checkpoints", "1"}, {"CheckpointDelay", "3600"}, {"PrintFormat", format}})));
    const auto first = interrupt_after_classes(dir.path(), "-d 11", 100);
    ASSERT_EQ(first.exit_code, 0) << first.out.substr(0, 2000);
    EXPECT_NE(first.out.find("korvix will exit once the current class is finished."), std::string::npos);
    const auto classes1 = e2e::progress_classes(first.out);
    ASSERT_GE(classes1.size(), 100u);
    ASSERT_LT(classes1.back(), 2724);
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,34,40\n");

    write_file(dir.file("korvix.ini"), e2e::settings(with_gpu_sieve(1 - first_mode, {{"Checkpoints", "1"}})));
    const auto second = run_korvix(dir.path(), "-d 11");
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("  last finished class was: " + std::to_string(classes1.back()) + "\n"),
              std::string::npos);
    const auto classes2 = e2e::progress_classes(second.out);
    EXPECT_EQ(classes1.size() + classes2.size(), 960u) << "every live class exactly once";

    const auto reported = e2e::factor_set(e2e::factor_records(read_file(dir.file("results.txt"))), P);
    for (const auto& f : e2e::factors_in_range(P, 34, 40)) EXPECT_EQ(reported.count(f), 1u) << f;
    for (const auto& f : reported) EXPECT_TRUE(e2e::is_factor(P, f)) << f;
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
  }
}

// The kernel file without the device-fed kernels: the mode cannot start, and
// says so before any work; without the mode the same file runs.
TEST(GpuSieveRun, MissingKernelsStopTheStartWithExitCodeTwo) {
  std::string kernels = read_file(KORVIX_KERNEL_FILE);
  const size_t cut = kernels.find("// ---- 86_device_fed.cl ----");
  ASSERT_NE(cut, std::string::npos);
  kernels.erase(cut, kernels.find("// ---- ", cut + 1) - cut);
  for (int on : {1, 0}) {
    temp_dir dir;
    write_file(dir.file("korvix_Kernels.cl"), kernels);
    write_file(dir.file("korvix.ini"), e2e::settings(with_gpu_sieve(on)));
    const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 35");
    if (on) {
      EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("GPUSieve=1"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(r.out.find("Starting trial factoring"), std::string::npos);
      EXPECT_FALSE(file_exists(dir.file("results.txt")));
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
  }
}

}  // namespace
