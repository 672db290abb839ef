// JSON result lines of whole runs, read back with Python's json module and
// held against the text records and the screen of the same run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "files/checkpoint.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/interrupted_run.hpp"
#include "support/json_check.hpp"
#include "support/test_util.hpp"

using testutil::file_exists;
using testutil::json_object;
using testutil::json_quoted;
using testutil::read_file;
using testutil::run_korvix;
using testutil::temp_dir;
using testutil::write_file;

namespace {

// A summary record of the results file with the factor records before it.
struct text_summary {
  uint32_t p;
  int lo, hi, count;
  bool partial;
  std::vector<std::string> factors;
};

std::vector<text_summary> text_summaries(const std::string& results) {
  static const std::regex factor(R"(M(\d+) has a factor: (\d+) \[TF:\d+:\d+\*?:)");
  static const std::regex found(
      R"(^found (\d+) factors? for M(\d+) from 2\^ ?(\d+) to 2\^ ?(\d+)( \(partially tested\))? \[)");
  static const std::regex none(R"(no factor for M(\d+) from 2\^(\d+) to 2\^(\d+) \[)");
  std::vector<text_summary> out;
  std::vector<std::string> pending;
  for (const std::string& line : e2e::lines_of(results)) {
    std::smatch m;
    if (std::regex_search(line, m, factor)) {
      pending.push_back(m[2]);
    } else if (std::regex_search(line, m, found)) {
      out.push_back({static_cast<uint32_t>(std::stoul(m[2])), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]),
                     m[5].matched, pending});
      pending.clear();
    } else if (std::regex_search(line, m, none)) {
      out.push_back({static_cast<uint32_t>(std::stoul(m[1])), std::stoi(m[2]), std::stoi(m[3]), 0, false, pending});
      pending.clear();
    }
  }
  return out;
}

// What the screen shows of each range of the run: its k range and kernel.
struct screen_range {
  std::string k_min, k_max, kernel;
};

std::vector<screen_range> screen_ranges(const std::string& out) {
  static const std::regex k(R"re(  k_min = (\d+) - k_max = (\d+)\nUsing kernel "([^"]+)")re");
  std::vector<screen_range> ranges;
  for (std::sregex_iterator it(out.begin(), out.end(), k), end; it != end; ++it)
    ranges.push_back({(*it)[1], (*it)[2], (*it)[3]});
  return ranges;
}

std::string json_array(const std::vector<std::string>& texts) {
  std::string a = "[";
  for (const auto& t : texts) a += (a.size() > 1 ? "," : "") + json_quoted(t);
  return a + "]";
}

std::vector<json_object> json_of(const temp_dir& dir) {
  const auto parsed = testutil::parse_json_lines(dir.file("results.json.txt"));
  EXPECT_EQ(parsed.error, "");
  return parsed.objects;
}

// Each JSON line says what the text summary at its place says, about the k
// range and kernel the screen showed for that range.
void expect_lines_agree(const std::vector<json_object>& objs, const std::string& results, const std::string& out) {
  const auto texts = text_summaries(results);
  const auto ranges = screen_ranges(out);
  ASSERT_EQ(objs.size(), texts.size()) << results;
  ASSERT_EQ(ranges.size(), texts.size()) << out;
  for (size_t i = 0; i < objs.size(); i++) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const json_object& o = objs[i];
    const text_summary& t = texts[i];
    EXPECT_EQ(o["exponent"], json_quoted(std::to_string(t.p)));
    EXPECT_EQ(o["worktype"], "\"TF\"");
    EXPECT_EQ(o["bitlo"], std::to_string(t.lo));
    EXPECT_EQ(o["bithi"], std::to_string(t.hi));
    EXPECT_EQ(o["status"], t.count > 0 ? "\"F\"" : "\"NF\"");
    EXPECT_EQ(o["rangecomplete"], t.partial ? "false" : "true");
    if (t.count > 0)
      EXPECT_EQ(o["factors"], json_array(t.factors));
    else
      EXPECT_FALSE(o.has("factors"));
    EXPECT_EQ(o["begink"], json_quoted(ranges[i].k_min));
    EXPECT_EQ(o["endk"], json_quoted(ranges[i].k_max));
    EXPECT_EQ(o["program.name"], "\"korvix\"");
    EXPECT_EQ(o["program.version"], "\"korvix 0.12-Win\"");
    EXPECT_EQ(o["program.kernel"], json_quoted(ranges[i].kernel));
  }
}

void expect_system(const json_object& o) {
  const auto names = e2e::lines_of(testutil::run_program(".", "(uname -s; uname -m)").out);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(o["os.os"], json_quoted(names[0]));
  EXPECT_EQ(o["os.architecture"], json_quoted(names[1]));
}

// Seconds since the epoch of a "YYYY-MM-DD HH:MM:SS" member read as UTC.
time_t utc_seconds(const std::string& quoted) {
  struct tm t = {};
  if (quoted.size() != 21 || strptime(quoted.c_str() + 1, "%Y-%m-%d %H:%M:%S", &t) == nullptr) return -1;
  return timegm(&t);
}

// The local zone of the run is 5h45 ahead of UTC; the time stamps must not be.
struct JsonRun : ::testing::Test {
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz = tz != nullptr;
    if (had_tz) old_tz = tz;
    setenv("TZ", "XYZ-5:45", 1);
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", old_tz.c_str(), 1);
    else
      unsetenv("TZ");
  }
  bool had_tz = false;
  std::string old_tz;
};

}  // namespace

TEST_F(JsonRun, WorkFileLinesWithTheirIdentifiersAndHostileNames) {
  temp_dir dir;
  const std::string user = std::string("al\"ice\\") + "\x01\t\x7F" + "\xC3\xA9";
  const std::string computer = "box\",\"status\":\"NF\xFF";
  const std::string aid = "id\"\\\x1B[31m}{";
  write_file(dir.file("korvix.ini"), e2e::settings({{"V5UserID", user}, {"ComputerID", computer}}));
  write_file(dir.file("worktodo.txt"),
             "Factor=N/A,1000003,38,39\n"
             "Factor=" +
                 aid +
                 ",1002359,37,38\n"
                 "Factor=1002359,34,36\n");
  const time_t before = time(nullptr);
  const auto r = run_korvix(dir.path(), "-d 11");
  const time_t after = time(nullptr);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");

  const auto objs = json_of(dir);
  expect_lines_agree(objs, read_file(dir.file("results.txt")), r.out);
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0]["status"], "\"NF\"");
  EXPECT_FALSE(objs[0].has("aid")) << "N/A is no identifier";
  EXPECT_EQ(objs[1]["aid"], json_quoted(aid));
  EXPECT_FALSE(objs[2].has("aid"));
  // The 37-38 range holds 237005780833, and StopAfterFactor 1 lets it finish.
  EXPECT_NE(objs[1]["factors"].find("\"237005780833\""), std::string::npos) << objs[1]["factors"];
  EXPECT_EQ(objs[1]["rangecomplete"], "true");
  for (const auto& o : objs) {
    EXPECT_EQ(o["user"], json_quoted(user));
    // The broken byte reads as U+FFFD; the quotes stay inside the string.
    EXPECT_EQ(o["computer"], json_quoted("box\",\"status\":\"NF\xEF\xBF\xBD"));
    const time_t t = utc_seconds(o["timestamp"]);
    EXPECT_GE(t, before) << o["timestamp"];
    EXPECT_LE(t, after) << o["timestamp"];
    EXPECT_EQ(o.paths().back(), "os.architecture");
  }
  expect_system(objs[0]);
}

TEST_F(JsonRun, SeveralFactorsOfOneRangeInTheOrderFound) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"StopAfterFactor", "0"}, {"Stages", "0"}}));
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1002359 34 40");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto objs = json_of(dir);
  const std::string results = read_file(dir.file("results.txt"));
  expect_lines_agree(objs, results, r.out);
  ASSERT_EQ(objs.size(), 1u);
  const auto texts = text_summaries(results);
  EXPECT_GE(texts[0].factors.size(), 2u);
  for (const std::string& f : e2e::factors_in_range(1002359, 34, 40))
    EXPECT_NE(objs[0]["factors"].find(json_quoted(f)), std::string::npos) << f;
  // No user, computer or identifier: -tf and unset names leave them out.
  for (const char* absent : {"user", "computer", "aid"}) EXPECT_FALSE(objs[0].has(absent)) << absent;
}

// Two stages of one assignment: the first resumes from a checkpoint of its
// last class, the second stops after the class of its factor (StopAfterFactor
// 2), so its line says the range is not complete, as the text's "*" does.
TEST_F(JsonRun, StagesOfOneAssignmentGiveALineEach) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"),
             e2e::settings(
                 {{"StopAfterFactor", "2"}, {"Checkpoints", "1"}, {"SievePrimes", "200000"}, {"ComputerID", "box1"}}));
  // 619875475096757953921 = 2 * 5261288746560 * 58909091 + 1, in class 0 of 2^69 to 2^70.
  write_file(dir.file("worktodo.txt"), "Factor=STAGE-7,58909091,68,70\n");
  {
    testutil::scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(mersenne_form(), 58909091, 68, 69), 4619, 0);
  }
  const auto r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");

  const std::string results = read_file(dir.file("results.txt"));
  const auto objs = json_of(dir);
  expect_lines_agree(objs, results, r.out);
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]["bitlo"], "68");
  EXPECT_EQ(objs[0]["bithi"], "69");
  EXPECT_EQ(objs[0]["status"], "\"NF\"");
  EXPECT_EQ(objs[0]["rangecomplete"], "true");
  EXPECT_EQ(objs[1]["bitlo"], "69");
  EXPECT_EQ(objs[1]["bithi"], "70");
  EXPECT_EQ(objs[1]["factors"], "[\"619875475096757953921\"]");
  EXPECT_EQ(objs[1]["rangecomplete"], "false");
  EXPECT_NE(results.find("M58909091 has a factor: 619875475096757953921 [TF:69:70*:"), std::string::npos) << results;
  for (const auto& o : objs) {
    EXPECT_EQ(o["aid"], "\"STAGE-7\"");
    EXPECT_EQ(o["computer"], "\"box1\"");
    EXPECT_FALSE(o.has("user"));
  }
}

TEST_F(JsonRun, EmptyFileNameWritesNoJson) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"JSONResultsFile", ""}}));
  const auto r = run_korvix(dir.path(), "-d 11 -tf 1000003 38 39");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  JSONResultsFile           disabled\n"), std::string::npos) << r.out;
  EXPECT_NE(read_file(dir.file("results.txt")).find("no factor for M1000003 from 2^38 to 2^39"), std::string::npos);
  EXPECT_FALSE(file_exists(dir.file("results.json.txt")));
}

// A JSON file that cannot be written ends the run with exit code 1 and keeps
// the assignment and its checkpoint; once it can be written, the rerun
// writes the line without doing the classes again.
TEST_F(JsonRun, UnwritableFileKeepsTheAssignment) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "1"}}));
  const std::string work = "Factor=K-1,1002359,38,40\n";
  write_file(dir.file("worktodo.txt"), work);
  {
    testutil::scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(mersenne_form(), 1002359, 38, 40), 4619, 0);
  }
  // A full disk behind the JSON file: the start-up check passes, the line's write fails.
  ASSERT_EQ(symlink("/dev/full", dir.file("results.json.txt").c_str()), 0);
  const auto failed = run_korvix(dir.path(), "-d 11");
  EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("ERROR: cannot write the result of M1002359 from 2^38 to 2^40 to \"results.json.txt\"\n"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), work);
  EXPECT_EQ(read_file(dir.file("M1002359.ckp")).rfind("1002359 38 40 4620 korvix 0.12-Win: 4619 0 ", 0), 0u);
  EXPECT_FALSE(file_exists(dir.file("results.json.txt.lck")));

  ASSERT_EQ(unlink(dir.file("results.json.txt").c_str()), 0);
  const auto rerun = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
  EXPECT_TRUE(e2e::progress_classes(rerun.out).empty()) << "no class runs again";
  const auto objs = json_of(dir);
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["aid"], "\"K-1\"");
  EXPECT_EQ(objs[0]["status"], "\"NF\"");
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp")));
  // The text summary of the failed run stays; the rerun adds its own.
  EXPECT_EQ(e2e::count_of(read_file(dir.file("results.txt")), "no factor for M1002359 from 2^38 to 2^40"), 2);
}

// An interrupted range writes no line; the resumed range's line lists the
// factors of both runs, in the order found, as the text records do.
TEST_F(JsonRun, InterruptedRangeWritesNoLineAndTheResumeListsEveryFactor) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), e2e::settings({{"Checkpoints", "1"}, {"StopAfterFactor", "0"}, {"Stages", "0"}}));
  const auto first = testutil::run_korvix_interrupted(dir.path(), {"-d", "11", "-tf", "1002359", "34", "46"},
                                                      "has a factor: ", SIGINT);
  ASSERT_TRUE(first.marker_seen) << first.run.out;
  const std::string before = read_file(dir.file("results.txt"));
  ASSERT_TRUE(text_summaries(before).empty()) << "the range must still have been running: " << before;
  EXPECT_FALSE(file_exists(dir.file("results.json.txt")));
  EXPECT_TRUE(file_exists(dir.file("M1002359.ckp.factors")));

  const auto second = run_korvix(dir.path(), "-d 11 -tf 1002359 34 46");
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("found a valid checkpoint file!"), std::string::npos) << second.out;
  const std::string results = read_file(dir.file("results.txt"));
  const auto objs = json_of(dir);
  expect_lines_agree(objs, results, second.out);
  ASSERT_EQ(objs.size(), 1u);
  const std::string first_factor = e2e::factor_records(before).at(0).factor;
  EXPECT_EQ(objs[0]["factors"].rfind("[" + json_quoted(first_factor), 0), 0u) << objs[0]["factors"];
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp.factors")));
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp")));
}
