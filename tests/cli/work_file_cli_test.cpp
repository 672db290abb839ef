// Whole runs over a work file: lines of one range under several identifiers,
// a work file edited while its assignment runs, bad lines and byte order
// marks, and the word at the end of the work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/engine_e2e_util.hpp"
#include "support/live_run.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

const std::string bom = "\xEF\xBB\xBF";
const std::string end_of_work = "\nThe work file \"worktodo.txt\" holds no more work.\nThis session: ";

// The "aid" members of the JSON result lines, in order ("-" for a line without one).
std::vector<std::string> json_ids(const std::string& json) {
  std::vector<std::string> ids;
  for (const std::string& line : e2e::lines_of(json)) {
    const std::string key = "\"aid\":\"";
    size_t at = line.find(key);
    if (at == std::string::npos) {
      ids.push_back("-");
      continue;
    }
    at += key.size();
    ids.push_back(line.substr(at, line.find('"', at) - at));
  }
  return ids;
}

// Each line of one range is its own assignment: finishing one takes away only
// that line and its exact copies, and every other line is worked next with its
// own records. The work file starts with a byte order mark.
TEST(WorkFileRun, SameRangeUnderOtherIdentifiersIsWorkedForEachLine) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  write_file(dir.file("worktodo.txt"), bom +
                                           "Factor=AAA,1002359,37,38\n"
                                           "Factor=BBB,1002359,37,38\n"
                                           "Factor=1002359,37,38\n"
                                           "factor=AAA,1002359,37,38\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_EQ(count_of(r.out, "got assignment: exp=1002359 bit_min=37 bit_max=38\n"), 3) << r.out;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
  EXPECT_EQ(json_ids(read_file(dir.file("results.json.txt"))), (std::vector<std::string>{"AAA", "BBB", "-"}));
  const std::string results = read_file(dir.file("results.txt"));
  EXPECT_EQ(count_of(results, "for M1002359 from 2^37 to 2^38"), 3) << results;
  const auto recs = e2e::factor_records(results);
  EXPECT_EQ(e2e::factor_set(recs, 1002359).count("237005780833"), 3u) << results;

  // A normal end: no error, and what the session did.
  // (The tally counts the factor records, which need not all lie inside the range.)
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const size_t end = r.out.find(end_of_work);
  ASSERT_NE(end, std::string::npos) << r.out;
  const std::string tally = "3 assignments done, " + std::to_string(recs.size()) + " factors found, time ";
  EXPECT_EQ(r.out.compare(end + end_of_work.size(), tally.size(), tally), 0) << r.out.substr(end);
  EXPECT_EQ(r.out.back(), '\n');
}

// Lines that cannot be worked are named with their line number once per run,
// however many assignments are fetched past them; an add file's byte order
// mark does not end up in the work file.
TEST(WorkFileRun, BadLinesWarnOnceWithTheirNumber) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  write_file(dir.file("worktodo.txt"), "Factor=1000001,1,20\njunk\nFactor=1000003,1,20\nFactor=1000039,1,20\n");
  write_file(dir.file("worktodo.add"), bom + "Factor=1000037,1,20\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  EXPECT_EQ(count_of(r.out, "got assignment: "), 3) << r.out;
  EXPECT_EQ(count_of(r.out,
                     "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: exponent is not prime!\n"
                     "         Ignoring TF M1000001 from 2^1 to 2^20!\n"),
            1)
      << r.out;
  EXPECT_EQ(count_of(r.out, "WARNING: ignoring line 2 in \"worktodo.txt\"! Reason: doesn't begin with Factor=\n"), 1)
      << r.out;
  EXPECT_EQ(count_of(r.out, "WARNING: ignoring line "), 2) << r.out;
  EXPECT_NE(r.out.find("got assignment: exp=1000037 bit_min=1 bit_max=20\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Factor=1000001,1,20\njunk\n");
  EXPECT_NE(r.out.find(end_of_work + "3 assignments done, "), std::string::npos) << r.out;
}

// The work file is edited while its assignment runs (the results lock held
// here keeps the run at the end of its range until the edit is done): korvix
// says so, keeps the records of the range and works the file as it is now.
TEST(WorkFileRun, EditedAwayAssignmentIsReportedAndTheNextIsWorked) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings());
  write_file(dir.file("worktodo.txt"), "Factor=AAA,1000003,1,20\n");
  write_file(dir.file("results.txt.lck"), std::to_string(getpid()) + " " + host_name() + "\n");
  live_run run(dir.path(), {"-d", "11"});
  ASSERT_TRUE(run.wait_for("got assignment: exp=1000003 bit_min=1 bit_max=20\n")) << run.out();
  ASSERT_TRUE(run.wait_for("results.txt.lck already exists, waiting ...\n")) << run.out();
  write_file(dir.file("worktodo.txt"), "# new queue\nFactor=BBB,1000037,1,20\n");
  ASSERT_EQ(unlink(dir.file("results.txt.lck").c_str()), 0);
  EXPECT_EQ(run.finish(), 0) << run.out();

  expect_in_order(run.out(),
                  {"WARNING: \"worktodo.txt\" no longer holds the assignment M1000003 from 2^1 to 2^20: "
                   "the file was changed while it ran.\n"
                   "         The results from 2^1 to 2^20 are written; going on with the next "
                   "assignment.\n",
                   "got assignment: exp=1000037 bit_min=1 bit_max=20\n", end_of_work + "2 assignments done, "});
  EXPECT_FALSE(has(run.out(), "ERROR")) << run.out();
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "# new queue\n");
  const std::string results = read_file(dir.file("results.txt"));
  expect_in_order(results, {"for M1000003 from 2^", "for M1000037 from 2^"});
  EXPECT_EQ(json_ids(read_file(dir.file("results.json.txt"))), (std::vector<std::string>{"AAA", "BBB"}));
}

}  // namespace
