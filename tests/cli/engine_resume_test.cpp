// Interrupt, checkpoint and resume of a range on the OpenCL driver, and a
// summary record that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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

constexpr uint32_t P = 1002359;
const std::string KERNEL_TAG = "korvix 0.12-Win korvix_cl_63";

// Runs korvix in dir and sends SIGINT (or the given signal) once a progress line shows a class at
// or beyond `interrupt_at`; returns exit code and the whole stdout.
testutil::run_result run_and_interrupt(const std::string& dir, const std::string& args, int interrupt_at,
                                       int signal_number = SIGINT) {
  return testutil::run_korvix_signal_at_line(
      dir, args,
      [interrupt_at](const std::string& line) {
        return line.rfind("cls ", 0) == 0 && std::stoi(line.substr(4)) >= interrupt_at;
      },
      signal_number);
}

TEST(EngineResume, InterruptedRangeContinuesAfterTheLastFinishedClass) {
  temp_dir dir;
  // Checkpoints only by time (an hour), so the one written is the interrupt's.
  // Ten streams in flight, the most there are.
  write_file(dir.file("korvix.ini"),
             e2e::settings({{"Checkpoints", "1"}, {"CheckpointDelay", "3600"}, {"NumStreams", "10"}}));
  write_file(dir.file("worktodo.txt"), "Factor=1002359,20,40\n");

  // Class 1 holds a factor of M1002359 (2004719, k = 1), so the first part
  // finds one; the other factors of the range lie in classes 2724 and 2736.
  const auto first = run_and_interrupt(dir.path(), "-d 11", 300);
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("korvix will exit once the current class is finished."), std::string::npos);
  const auto classes1 = e2e::progress_classes(first.out);
  ASSERT_FALSE(classes1.empty());
  const int last = classes1.back();
  ASSERT_GE(last, 300);
  ASSERT_LT(last, 2724) << "interrupt came too late to split the range";

  const std::string results1 = read_file(dir.file("results.txt"));
  const auto recs1 = e2e::factor_records(results1);
  ASSERT_EQ(recs1.size(), 1u) << results1;
  EXPECT_EQ(results1.find("found "), std::string::npos) << "no summary for an interrupted range";
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1002359,20,40\n");
  const std::string ckp = read_file(dir.file("M1002359.ckp"));
  EXPECT_EQ(ckp.rfind("1002359 20 40 4620 korvix 0.12-Win: " + std::to_string(last) + " 1 ", 0), 0u) << ckp;

  const auto second = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("\nfound a valid checkpoint file!\n  last finished class was: " + std::to_string(last) +
                            "\n  found 1 factor already\n\n"),
            std::string::npos)
      << second.out;
  const auto classes2 = e2e::progress_classes(second.out);
  ASSERT_FALSE(classes2.empty());
  EXPECT_GT(classes2.front(), last);
  EXPECT_EQ(classes1.size() + classes2.size(), 960u) << "every live class exactly once";
  const size_t last_line = second.out.rfind("cls ");
  EXPECT_EQ(second.out.substr(second.out.find('|', last_line), 5), "|960\n") << "classes done counts the resumed ones";

  // Both parts together: every factor of the range once, only true factors.
  const std::string results = read_file(dir.file("results.txt"));
  const auto recs = e2e::factor_records(results);
  const auto reported = e2e::factor_set(recs, P);
  for (const auto& f : e2e::factors_in_range(P, 20, 40)) EXPECT_EQ(reported.count(f), 1u) << f << "\n" << results;
  for (const auto& f : reported) {
    EXPECT_TRUE(e2e::is_factor(P, f)) << f;
    EXPECT_EQ(reported.count(f), 1u) << f;
  }
  // The summary counts the stored factor too and calls the range complete.
  EXPECT_NE(results.find("found " + std::to_string(recs.size()) + " factors for M1002359 from 2^20 to 2^40 [" +
                         KERNEL_TAG + "_16]\n"),
            std::string::npos)
      << results;
  EXPECT_NE(second.out.find("tf(): time spent since restart:   "), std::string::npos);
  EXPECT_NE(second.out.find("\n      estimated total time spent: "), std::string::npos);
  for (const char* name : {"M1002359.ckp", "M1002359.ckp.bu", "M1002359.ckp.write"})
    EXPECT_FALSE(file_exists(dir.file(name))) << name;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
}

// With Checkpoints=3 a checkpoint follows every third class, so a process
// killed without warning resumes at most three classes back.
TEST(EngineResume, EveryThirdClassIsCheckpointedBeforeAHardKill) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "3"}}));
  const auto killed = run_and_interrupt(dir.path(), "-d 11 -tf 1002359 20 40", 300, SIGKILL);
  EXPECT_EQ(killed.exit_code, -1);
  const auto classes = e2e::progress_classes(killed.out);
  ASSERT_GE(classes.size(), 3u);

  int32_t last = -1, factors = -1;
  {
    testutil::scoped_cwd cwd(dir.path());
    ASSERT_EQ(checkpoint_read(test_range(mersenne_form(), P, 20, 40), &last, &factors), 1)
        << read_file(dir.file("M1002359.ckp"));
  }
  // The checkpointed class is one the run reported, the count of classes up
  // to it is a multiple of three, and at most three more were reported.
  size_t done = 0;
  while (done < classes.size() && classes[done] != last) done++;
  ASSERT_LT(done, classes.size()) << "class " << last << " not among the reported ones";
  EXPECT_EQ((done + 1) % 3, 0u) << "class " << last;
  EXPECT_LE(classes.size() - (done + 1), 3u);
  int live_up_to_last = 0;
  for (int c = 0; c <= last; c++) live_up_to_last += class_is_live(mersenne_form(), P, 4620 + static_cast<uint64_t>(c));
  EXPECT_EQ(static_cast<size_t>(live_up_to_last), done + 1);
  EXPECT_EQ(factors, 1) << "the factor of class 1 is counted";
}

// A range whose classes are all done but whose summary could not be written
// keeps its checkpoint; the rerun writes the record without a class.
TEST(EngineResume, SummaryThatCannotBeWrittenKeepsTheCheckpoint) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "1"}}));
  {
    testutil::scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(mersenne_form(), P, 38, 40), 4619, 2);
  }
  // A results file on a full disk: it opens (the start-up check passes), but
  // the record cannot be written.
  ASSERT_EQ(symlink("/dev/full", dir.file("results.txt").c_str()), 0);

  const auto failed = run_korvix(dir.path(), "-d 11 -tf 1002359 38 40");
  EXPECT_NE(failed.exit_code, 0) << failed.out;
  EXPECT_NE(failed.out.find("  last finished class was: 4619\n  found 2 factors already\n"), std::string::npos)
      << failed.out;
  EXPECT_TRUE(e2e::progress_classes(failed.out).empty());
  const std::string ckp = read_file(dir.file("M1002359.ckp"));
  EXPECT_EQ(ckp.rfind("1002359 38 40 4620 korvix 0.12-Win: 4619 2 ", 0), 0u) << ckp;

  ASSERT_EQ(unlink(dir.file("results.txt").c_str()), 0);
  const auto rerun = run_korvix(dir.path(), "-d 11 -tf 1002359 38 40");
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(e2e::progress_classes(rerun.out).empty()) << "no class runs again";
  const std::string summary = "found 2 factors for M1002359 from 2^38 to 2^40 [" + KERNEL_TAG + "_16]\n";
  EXPECT_EQ(read_file(dir.file("results.txt")), summary);
  // Nothing ran since the restart: the elapsed time stands without an estimate.
  EXPECT_NE(rerun.out.find("tf(): time spent since restart:   "), std::string::npos) << rerun.out;
  EXPECT_EQ(rerun.out.find("estimated total time spent"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp")));
}

}  // namespace
