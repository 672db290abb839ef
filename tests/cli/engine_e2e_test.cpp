// Whole runs on the OpenCL driver: the factors of a range, their records, the
// StopAfterFactor rules, the device sieve mode and a mixed work file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "files/checkpoint.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/test_util.hpp"

using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// M1002359 has the factors 51793894249 (36 bits) and 237005780833 (38 bits)
// below 2^40; a class's single block reaches far past 2^40, to factors that
// must not show up.
constexpr uint32_t P = 1002359;
const std::string KERNEL_TAG = "korvix 0.12-Win korvix_cl_63";

// Checks the factor records of one complete range: every factor of the range
// exactly once, nothing that is not a factor, nothing outside the range.
void expect_range_found(const std::string& results, uint32_t p, int bit_min, int bit_max) {
  const auto expected = e2e::factors_in_range(p, bit_min, bit_max);
  ASSERT_FALSE(expected.empty());
  const auto reported = e2e::factor_set(e2e::factor_records(results), p);
  for (const auto& f : expected) EXPECT_EQ(reported.count(f), 1u) << "M" << p << " factor " << f << "\n" << results;
  for (const auto& f : reported) {
    EXPECT_TRUE(e2e::is_factor(p, f)) << "false factor " << f;
    EXPECT_EQ(reported.count(f), 1u) << "reported twice: " << f;
    EXPECT_GT(e2e::bit_length(f), bit_min) << f;
    EXPECT_LE(e2e::bit_length(f), bit_max) << f;
  }
}

TEST(EngineRun, FindsTheFactorsOfTheRangeAndRecordsThem) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string results = read_file(dir.file("results.txt"));
  expect_range_found(results, P, 34, 40);
  const auto recs = e2e::factor_records(results);
  for (const auto& rec : recs) EXPECT_EQ(rec.tail, "[TF:34:40:" + KERNEL_TAG + "]");
  const std::string summary =
      "found " + std::to_string(recs.size()) + " factors for M1002359 from 2^34 to 2^40 [" + KERNEL_TAG + "_16]\n";
  EXPECT_NE(results.find(summary), std::string::npos) << results;
  EXPECT_EQ(results.substr(results.size() - summary.size()), summary) << "summary is the last record";

  const std::string& out = r.out;
  EXPECT_NE(out.find("Starting trial factoring M1002359 from 2^34 to 2^40 (0.00GHz-days)\n"), std::string::npos);
  EXPECT_NE(out.find("  k_min = 4620 - k_max = 548461\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Using kernel \"korvix_cl_63\"\n"), std::string::npos);
  EXPECT_NE(out.find(summary), std::string::npos);
  EXPECT_NE(out.find("tf(): total time spent: "), std::string::npos);
  EXPECT_EQ(out.find("estimated total time spent"), std::string::npos);

  // The short self-test before the run prints no progress or factor lines.
  const size_t st_begin = out.find("running a simple selftest ...");
  const size_t st_end = out.find("Selftest statistics");
  ASSERT_NE(st_begin, std::string::npos);
  ASSERT_NE(st_end, std::string::npos);
  const std::string selftest = out.substr(st_begin, st_end - st_begin);
  EXPECT_EQ(selftest.find("cls "), std::string::npos);
  EXPECT_EQ(selftest.find("Result["), std::string::npos);
  EXPECT_EQ(selftest.find("hdr"), std::string::npos);

  // One progress line per live class, classes ascending, header every 20.
  const auto classes = e2e::progress_classes(out);
  EXPECT_EQ(classes.size(), 960u);
  for (size_t i = 1; i < classes.size(); i++) ASSERT_LT(classes[i - 1], classes[i]);
  EXPECT_EQ(e2e::count_of(out, "\nhdr\n"), 48);
  const size_t last = out.rfind("cls ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(out.substr(out.find('|', last), 5), "|960\n") << "classes done counted to 960";
  // No checkpoint files are left behind.
  EXPECT_FALSE(testutil::file_exists(dir.file("M1002359.ckp")));
}

TEST(EngineRun, StopAfterFactorTwoEndsAfterTheFirstFactorClass) {
  temp_dir dir;
  // Compact progress (one overwritten line) on the way.
  write_file(dir.file("korvix.ini"),
             e2e::settings({{"StopAfterFactor", "2"}, {"Checkpoints", "1"}, {"PrintMode", "1"}}));
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string results = read_file(dir.file("results.txt"));
  const auto recs = e2e::factor_records(results);
  ASSERT_EQ(recs.size(), 1u) << results;
  EXPECT_TRUE(e2e::is_factor(P, recs[0].factor));
  EXPECT_EQ(recs[0].tail, "[TF:34:40*:" + KERNEL_TAG + "]") << "marked as not searched to the end";
  EXPECT_NE(results.find("found 1 factor for M1002359 from 2^34 to 2^40 (partially tested) [" + KERNEL_TAG + "_16]\n"),
            std::string::npos)
      << results;

  // The run stopped in the class of that factor: fewer than all classes ran,
  // and no class after it.
  const auto classes = e2e::progress_classes(r.out);
  ASSERT_FALSE(classes.empty());
  EXPECT_LT(classes.size(), 960u);
  const uint64_t k = (std::stoull(recs[0].factor) - 1) / (2ULL * P);
  EXPECT_EQ(classes.back(), static_cast<int>(k % 4620));
  EXPECT_FALSE(testutil::file_exists(dir.file("M1002359.ckp")));

  // Compact mode: the header once, every progress line ended by "\r", and the
  // factor line starts on a fresh line.
  EXPECT_EQ(e2e::count_of(r.out, "hdr\n"), 1);
  const std::string run_part = r.out.substr(r.out.find("Starting trial factoring"));
  EXPECT_EQ(e2e::count_of(run_part, "\r"), static_cast<int>(classes.size()));
  EXPECT_NE(r.out.find("\r\nResult[00]: M1002359 has a factor: " + recs[0].factor + "\n"), std::string::npos) << r.out;
}

// Without the every-class variable of the test harness: classes of a few
// milliseconds print about one line a second, each with an estimate, and
// the range's last class always prints its 100% line.
TEST(EngineRun, ShortClassesPrintAboutOneLineASecond) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"PrintFormat", "cls %C|%c|%p|%e|"}}));
  write_file(dir.file("korvix_Kernels.cl"), read_file(KORVIX_KERNEL_FILE));
  const auto r = testutil::run_program(
      dir.path(), std::string("env -u KORVIX_PROGRESS_EVERY_CLASS '") + KORVIX_BIN + "' -d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto classes = e2e::progress_classes(r.out);
  ASSERT_GE(classes.size(), 2u) << r.out;
  EXPECT_LT(classes.size(), 480u) << "a line per class or nearly";
  for (size_t i = 1; i < classes.size(); i++) ASSERT_LT(classes[i - 1], classes[i]);
  EXPECT_EQ(r.out.find("n.a."), std::string::npos) << r.out;
  const size_t last = r.out.rfind("cls ");
  EXPECT_EQ(r.out.substr(r.out.find('|', last), 19), "|960|100.0| 0m00s|\n") << r.out.substr(last);
  // The header still leads every 20 lines that are printed, none without a line.
  EXPECT_EQ(e2e::count_of(r.out, "\nhdr\n"), static_cast<int>((classes.size() + 19) / 20)) << r.out;
}

// The 63-bit kernel starts from a power of two of at least 2^24; a bit range
// this small leaves the exponent's leading bits below that.
TEST(EngineRun, TooSmallPreInitIsFatal) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 1 12");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Pre-init (15) too small\n"), std::string::npos) << r.err;  // 1002359 = 0b1111...
  EXPECT_NE(r.out.find("ERROR: trial factoring of M1002359 from 2^1 to 2^12 stopped on the error above\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(e2e::progress_classes(r.out).empty());
  EXPECT_FALSE(testutil::file_exists(dir.file("results.txt")));
}

// With the device sieve on, the passes still get the host sieve's candidates
// of each class. A checkpoint puts the run just before the factor's class and
// StopAfterFactor 2 ends it there, so only a handful of classes run.
TEST(EngineRun, DeviceSieveModeFindsTheFactorOfItsClass) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"),
             e2e::settings({{"SieveOnGPU", "1"}, {"StopAfterFactor", "2"}, {"Checkpoints", "1"}}));
  {
    testutil::scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(mersenne_form(), P, 34, 40), 2700, 0);
  }
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  last finished class was: 2700\n"), std::string::npos) << r.out;
  const auto recs = e2e::factor_records(read_file(dir.file("results.txt")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].factor, "237005780833");  // k = 118224, class 2724
  const auto classes = e2e::progress_classes(r.out);
  ASSERT_FALSE(classes.empty());
  EXPECT_GT(classes.front(), 2700);
  EXPECT_EQ(classes.back(), 2724);
}

TEST(EngineRun, MixedWorkFileAndAddFile) {
  temp_dir dir;
  // One stream: every block is sieved, launched and retired before the next.
  write_file(
      dir.file("korvix.ini"),
      e2e::settings({{"NumStreams", "1"}, {"TimeStampInResults", "1"}, {"V5UserID", "alice"}, {"ComputerID", "box1"}}));
  // M1000003 has no factor in 38-39; the added M1002359 has 237005780833 in 37-38.
  write_file(dir.file("worktodo.txt"),
             "# queue for tonight\n"
             "Factor=N/A,1000003,38,39\n"
             "Factor=1001237,37;39\n");
  write_file(dir.file("worktodo.add"), "Factor=1002359,37,38\n");
  const auto r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // Finished assignments are gone; the comment and the bad line stay.
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "# queue for tonight\nFactor=1001237,37;39\n");
  EXPECT_FALSE(testutil::file_exists(dir.file("worktodo.add")));
  const size_t first = r.out.find("got assignment: exp=1000003 bit_min=38 bit_max=39\n");
  const size_t second = r.out.find("got assignment: exp=1002359 bit_min=37 bit_max=38\n");
  EXPECT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second) << "added work runs after the queue";

  const std::string results = read_file(dir.file("results.txt"));
  const auto recs = e2e::factor_records(results);
  for (const auto& rec : recs) EXPECT_TRUE(e2e::is_factor(rec.p, rec.factor)) << rec.p << " " << rec.factor;
  EXPECT_TRUE(e2e::factors_in_range(1000003, 38, 39).empty());
  const auto added = e2e::factors_in_range(1002359, 37, 38);
  EXPECT_EQ(added, std::set<std::string>{"237005780833"});
  EXPECT_EQ(e2e::factor_set(recs, 1002359).count("237005780833"), 1u) << results;

  // Each factor record carries the time stamp line and the user prefix.
  const auto lines = e2e::lines_of(results);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(" has a factor: ") == std::string::npos) continue;
    EXPECT_EQ(lines[i].rfind("UID: alice/box1, M1002359 has a factor: ", 0), 0u) << lines[i];
    ASSERT_GT(i, 0u);
    EXPECT_EQ(lines[i - 1].size(), 26u) << "[24-character time]: " << lines[i - 1];
    EXPECT_EQ(lines[i - 1].front(), '[');
  }
  // One summary per assignment; the empty range is a "no factor" record with
  // time stamp and prefix (this setup reports nothing beyond 2^39 for it).
  ASSERT_TRUE(e2e::factor_set(recs, 1000003).empty()) << results;
  const size_t nf = results.find("UID: alice/box1, no factor for M1000003 from 2^38 to 2^39 [" + KERNEL_TAG + "_16]\n");
  ASSERT_NE(nf, std::string::npos) << results;
  ASSERT_GT(nf, 0u);
  EXPECT_EQ(results[nf - 1], '\n');
  EXPECT_EQ(results.rfind('[', nf - 2), nf - 27) << "time stamp line before the record";
  const std::string found = "found " + std::to_string(recs.size()) + " factor" + (recs.size() > 1 ? "s" : "") +
                            " for M1002359 from 2^37 to 2^38 [" + KERNEL_TAG + "_16]\n";
  EXPECT_NE(results.find(found), std::string::npos) << results;
}

}  // namespace
