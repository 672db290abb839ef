// Work-file lines, checkpoints and records of (2^p + 1)/3 beside those of 2^p - 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/cmdline.hpp"
#include "files/checkpoint.hpp"
#include "files/results.hpp"
#include "files/work_file.hpp"
#include "support/json_check.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// What one read of a work file gave: the assignment, and the text printed on the way. When found
// is false, a holds no assignment and only out says why the line was passed over.
struct next_result {
  bool found;  // an assignment was read
  assignment a;
  std::string out;
};

// Writes content as the whole work file in dir and asks for its first assignment. Each call
// overwrites the file, so the rows of a table can share one directory. A rejected line still ends
// with outcome::done: finding no work is not a failure, and callers must look at found.
next_result next_of(const std::string& dir, const std::string& content) {
  scoped_cwd cwd(dir);
  write_file("worktodo.txt", content);
  next_result r{};
  capture_output cap;
  const work_result got = get_next_assignment(locks, "worktodo.txt", &r.a);
  EXPECT_EQ(got.status, outcome::done);
  r.found = got.found;
  r.out = cap.out();
  return r;
}

// The exact warning for a rejected line. The line number is fixed at 1 because the tables pass
// next_of a single line. Rejections of a well-formed assignment print a second line naming the
// number and range, which the rows append themselves.
std::string ignoring(const std::string& reason) {
  return "WARNING: ignoring line 1 in \"worktodo.txt\"! Reason: " + reason + "\n";
}

}  // namespace

// Each row is read on its own, and the whole output is compared, so a valid line must print
// nothing. has_id is kept apart from id because "WagstaffFactor=,1000003,60,61" carries an
// identifier that is empty, while "WagstaffFactor=1000003,60,61" carries none. The k limit row in
// numbers: k is about 2^85 / (2 * 1000003), or 2^64.07, which is above 2^63.9 although bit_max 85
// is below 92.
TEST(WagstaffWorkFile, LinesOfBothFormsAndTheirRejections) {
  temp_dir dir;
  // Forms are compared by address, here and in the tests below, so each accessor has to return the
  // same object on every call.
  const number_form* M = &mersenne_form();
  const number_form* W = &wagstaff_form();
  struct row {
    std::string line;
    const number_form* form;  // null: rejected with out
    bool has_id;
    std::string id, out;
  } rows[] = {
      {"WagstaffFactor=1000003,60,61", W, false, "", ""},
      {"wagstaffFACTOR=1000003,60,61", W, false, "", ""},
      {"WagstaffFactor=N/A,1000003,60,61", W, true, "N/A", ""},
      {"WagstaffFactor=,1000003,60,61", W, true, "", ""},
      {"Factor=1000003,60,61", M, false, "", ""},
      {"Factor=AB12,1000003,60,61", M, true, "AB12", ""},
      // neither opening, or only a part of one
      {"Wagstaff=1000003,60,61", nullptr, false, "", ignoring("doesn't begin with Factor=")},
      {"WagstaffFactor1000003,60,61", nullptr, false, "", ignoring("doesn't begin with Factor=")},
      {" WagstaffFactor=1000003,60,61", nullptr, false, "", ignoring("doesn't begin with Factor=")},
      {"WagstaffFactor=1000003,60", nullptr, false, "", ignoring("invalid format")},
      {"WagstaffFactor=a,b,1000003,60,61", nullptr, false, "", ignoring("invalid format")},
      {"WagstaffFactor=1000003,060,61", nullptr, false, "", ignoring("leading zero in bit_min")},
      {"WagstaffFactor=1000003,60,61 ", nullptr, false, "", ignoring("white space in bit_max")},
      {"WagstaffFactor=18446744073709551616,60,61", nullptr, false, "", ignoring("exponent above 2^64 - 1")},
      {"WagstaffFactor=" + std::string(85, '9'), nullptr, false, "", ignoring("line is too long")},
      // the limits of 2^p - 1, and the number named as the form's
      {"WagstaffFactor=99991,60,61", nullptr, false, "",
       ignoring("exponents < 100000 are not supported!") + "         Ignoring TF W99991 from 2^60 to 2^61!\n"},
      {"WagstaffFactor=1000001,60,61", nullptr, false, "",
       ignoring("exponent is not prime!") + "         Ignoring TF W1000001 from 2^60 to 2^61!\n"},
      {"WagstaffFactor=1000003,70,96", nullptr, false, "",
       ignoring("bit_max > 92 is not supported!") + "         Ignoring TF W1000003 from 2^70 to 2^96!\n"},
      {"WagstaffFactor=1000003,1,85", nullptr, false, "",
       ignoring("k_max > 2^63.9 is not supported!") + "         Ignoring TF W1000003 from 2^1 to 2^85!\n"},
      {"Factor=1000001,60,61", nullptr, false, "",
       ignoring("exponent is not prime!") + "         Ignoring TF M1000001 from 2^60 to 2^61!\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    next_result n = next_of(dir.path(), r.line + "\n");
    EXPECT_EQ(n.out, r.out);
    if (r.form == nullptr) {
      EXPECT_FALSE(n.found);
      // A rejected row has no assignment to compare.
      continue;
    }
    // The accepted rows all carry 1000003 from 60 to 61, so the values below are constants, and
    // only form and identifier come from the row.
    ASSERT_TRUE(n.found);
    EXPECT_EQ(n.a.form, r.form);
    EXPECT_EQ(n.a.exponent, 1000003u);
    EXPECT_EQ(n.a.bit_min, 60);
    EXPECT_EQ(n.a.bit_max, 61);
    EXPECT_EQ(n.a.has_id, r.has_id);
    EXPECT_EQ(n.a.id, r.id);
  }
}

// A line is the work of its number form: the same values in the other form
// are other work, which a rewrite keeps as it is.
TEST(WagstaffWorkFile, RewriteTouchesOnlyTheLinesOfTheForm) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const std::string content =
      "Factor=1000003,60,65\n"
      "wagstaffFACTOR=1000003,60,65\r\n"
      "Factor=N/A,1000003,60,65\n"
      "WagstaffFactor=N/A,1000003,60,65\n"
      "WagstaffFactor=1000003,60,65\n";
  // The work to look for has no identifier. It therefore matches the second and fifth lines of
  // content, and not the fourth, which differs from the fifth only by its "N/A".
  assignment w;
  w.form = &wagstaff_form();
  w.exponent = 1000003;
  w.bit_min = 60;
  w.bit_max = 65;
  capture_output quiet;

  write_file("worktodo.txt", content);
  // Both matching lines get the new bit_min of 62. The rest of each line has to survive as it was
  // written: the odd case of "wagstaffFACTOR" and its \r\n ending.
  ASSERT_TRUE(modify_assignment(locks, "worktodo.txt", w, 62).found);
  EXPECT_EQ(read_file("worktodo.txt"),
            "Factor=1000003,60,65\n"
            "wagstaffFACTOR=1000003,62,65\r\n"
            "Factor=N/A,1000003,60,65\n"
            "WagstaffFactor=N/A,1000003,60,65\n"
            "WagstaffFactor=1000003,62,65\n");

  // The file is written afresh before each step. After the rewrite above its Wagstaff lines start
  // at 62 and would no longer match w, which starts at 60.
  write_file("worktodo.txt", content);
  ASSERT_TRUE(clear_assignment(locks, "worktodo.txt", w, 0).found);
  EXPECT_EQ(read_file("worktodo.txt"),
            "Factor=1000003,60,65\n"
            "Factor=N/A,1000003,60,65\n"
            "WagstaffFactor=N/A,1000003,60,65\n");

  // The Mersenne line of the same values and identifier leaves the Wagstaff one.
  assignment m = w;
  // Only the third line matches now: the first has the same form but no identifier, and the fourth
  // has the same identifier but the other form.
  m.form = &mersenne_form();
  m.has_id = true;
  m.id = "N/A";
  write_file("worktodo.txt", content);
  ASSERT_TRUE(clear_assignment(locks, "worktodo.txt", m, 0).found);
  EXPECT_EQ(read_file("worktodo.txt"),
            "Factor=1000003,60,65\n"
            "wagstaffFACTOR=1000003,60,65\r\n"
            "WagstaffFactor=N/A,1000003,60,65\n"
            "WagstaffFactor=1000003,60,65\n");

  // No line of the form: not found, whatever the other form holds.
  write_file("worktodo.txt", "Factor=1000003,60,65\n");
  EXPECT_FALSE(clear_assignment(locks, "worktodo.txt", w, 0).found);
  EXPECT_EQ(read_file("worktodo.txt"), "Factor=1000003,60,65\n");
}

// Lines of an add file join the work file on the next read, whichever form they are of, and
// work_file_has_form then tells which forms have a valid line there.
TEST(WagstaffWorkFile, AddFileLinesAndTheFormsAFileHolds) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output quiet;
  write_file("worktodo.txt", "# queue\n");
  write_file("worktodo.add", "WagstaffFactor=K1,1000003,60,61\nFactor=1000033,60,61\n");
  assignment a;
  // The work file holds only a remark at this point, so the assignment can come only from the add
  // file, whose first line is the one returned.
  ASSERT_TRUE(get_next_assignment(locks, "worktodo.txt", &a).found);
  EXPECT_FALSE(file_exists("worktodo.add"));
  EXPECT_EQ(a.form, &wagstaff_form());
  EXPECT_EQ(a.id, "K1");
  EXPECT_EQ(a.exponent, 1000003u);
  // The add file is gone by now, so finding both forms shows that both of its lines were moved
  // into the work file, including the one not yet handed out.
  EXPECT_TRUE(work_file_has_form("worktodo.txt", wagstaff_form()));
  EXPECT_TRUE(work_file_has_form("worktodo.txt", mersenne_form()));

  write_file("worktodo.txt", "Factor=1000003,60,61\nWagstaffFactor=1000003,060,61\n");
  EXPECT_FALSE(work_file_has_form("worktodo.txt", wagstaff_form()));  // not a valid line
  EXPECT_TRUE(work_file_has_form("worktodo.txt", mersenne_form()));
  // A file that does not exist holds no form; this is a plain false.
  EXPECT_FALSE(work_file_has_form("missing.txt", mersenne_form()));
}

namespace {

// Takes the place of the assignment check in parse_command_line and accepts everything, so the
// tests of option parsing depend on neither primality nor the supported ranges.
int accept(const number_form&, uint64_t, int32_t, int32_t) {
  return 1;
}

// Runs the parser on args, with the program name put in front as argv[0]. Settings and run control
// are new for each call, so no option carries over from one call to the next. The printed text
// goes to out, replacing what was there.
cmdline_options parse(std::vector<const char*> args, std::string* out) {
  args.insert(args.begin(), "korvix");
  settings cfg;
  run_control control;
  capture_output cap;
  cmdline_options o = parse_command_line(static_cast<int>(args.size()), args.data(), cfg, control, accept);
  *out = cap.out();
  return o;
}

}  // namespace

TEST(WagstaffCmdline, TfwAsksForTheWagstaffNumber) {
  std::string out;
  cmdline_options o = parse({"-tfw", "1000003", "60", "61"}, &out);
  EXPECT_EQ(o.action, CMDLINE_RUN);
  EXPECT_FALSE(o.use_workfile);
  EXPECT_EQ(o.form, &wagstaff_form());
  EXPECT_EQ(o.exponent, 1000003u);
  EXPECT_EQ(o.bit_max, 61);
  // The later option wins: -tf after -tfw must reset the form as well as the exponent, or M1000033
  // would be run as a Wagstaff number.
  EXPECT_EQ(parse({"-tfw", "1000003", "60", "61", "-tf", "1000033", "60", "61"}, &out).form, &mersenne_form());
  EXPECT_EQ(parse({"-tf", "1000033", "60", "61"}, &out).form, &mersenne_form());

  // The messages must name "-tfw" and not "-tf", and the parameter at fault. "6o" begins with a
  // digit, yet is refused: the whole word has to be a number.
  struct row {
    std::vector<const char*> args;
    const char* out;
  } rows[] = {
      {{"-tfw", "1000003", "60"}, "ERROR: missing parameters for option \"-tfw\"\n"},
      {{"-tfw", "-1", "60", "61"}, "ERROR: can't parse parameter <exp> for option \"-tfw\"\n"},
      {{"-tfw", "1000003", "6o", "61"}, "ERROR: can't parse parameter <min> for option \"-tfw\"\n"},
      {{"-tfw", "1000003", "60", "x"}, "ERROR: can't parse parameter <max> for option \"-tfw\"\n"},
  };
  for (const row& r : rows) {
    o = parse(r.args, &out);
    EXPECT_EQ(o.action, CMDLINE_EXIT) << r.out;
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(out, r.out);
  }

  // The real check names the number it refuses.
  settings cfg;
  run_control control;
  const char* args[] = {"korvix", "-tfw", "1000001", "60", "61"};
  capture_output cap;
  // Without the accept argument the parser uses its own check. 1000001 is 101 * 9901, so it is
  // refused, and the message has to say W1000001, not M1000001.
  o = parse_command_line(5, args, cfg, control);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(cap.out(), "WARNING: exponent is not prime!\n         Ignoring TF W1000001 from 2^60 to 2^61!\n");
}

// The two forms' checkpoints of one exponent and range live side by side,
// and one renamed to the other's name is refused.
TEST(WagstaffCheckpoint, NamesAndContentsNeverCollide) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  // Held by pointer so that this capture can be ended before the next one starts, further down,
  // where the printed text is examined.
  auto quiet = std::make_unique<capture_output>();
  checkpoint_write(test_range(wagstaff_form(), 1000003, 60, 61), 17, 2);
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 400, 0);
  const std::string w = read_file("W1000003.ckp");
  // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
  // class and factor count is left open. The Wagstaff line opens with "W" and the Mersenne line
  // with the bare exponent, which is how a renamed file is recognised.
  EXPECT_EQ(w.rfind("W1000003 60 61 4620 korvix 0.12-Win: 17 2 ", 0), 0u) << w;
  EXPECT_EQ(read_file("M1000003.ckp").rfind("1000003 60 61 4620 korvix 0.12-Win: 400 0 ", 0), 0u);

  // Starting from -1, a read that returned 1 without storing its values would be noticed.
  int32_t cls = -1, factors = -1;
  ASSERT_EQ(checkpoint_read(test_range(wagstaff_form(), 1000003, 60, 61), &cls, &factors), 1);
  EXPECT_EQ(cls, 17);
  EXPECT_EQ(factors, 2);
  ASSERT_EQ(checkpoint_read(test_range(mersenne_form(), 1000003, 60, 61), &cls, &factors), 1);
  EXPECT_EQ(cls, 400);

  // Swapped names: each is refused as another number's and deleted.
  ASSERT_EQ(rename("W1000003.ckp", "swap"), 0);
  ASSERT_EQ(rename("M1000003.ckp", "W1000003.ckp"), 0);
  ASSERT_EQ(rename("swap", "M1000003.ckp"), 0);
  quiet.reset();
  auto cap = std::make_unique<capture_output>();
  // A return of 0 means no usable checkpoint. The stored range and bit levels are the same in both
  // files, so only the number itself can cause the refusal.
  EXPECT_EQ(checkpoint_read(test_range(wagstaff_form(), 1000003, 60, 61), &cls, &factors), 0);
  EXPECT_EQ(checkpoint_read(test_range(mersenne_form(), 1000003, 60, 61), &cls, &factors), 0);
  const std::string out = cap->out();
  EXPECT_NE(out.find("Cannot use checkpoint file \"W1000003.ckp\": Content \"1000003 60 61"), std::string::npos) << out;
  EXPECT_NE(out.find("does not match expected \"W1000003 60 61 4620 \""), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot use checkpoint file \"M1000003.ckp\": Content \"W1000003 60 61"), std::string::npos)
      << out;
  EXPECT_FALSE(file_exists("W1000003.ckp"));
  EXPECT_FALSE(file_exists("M1000003.ckp"));

  // Deleting one form's files leaves the other's.
  checkpoint_write(test_range(wagstaff_form(), 1000003, 60, 61), 17, 2);
  checkpoint_write(test_range(mersenne_form(), 1000003, 60, 61), 400, 0);
  checkpoint_delete(wagstaff_form(), 1000003);
  EXPECT_FALSE(file_exists("W1000003.ckp"));
  EXPECT_TRUE(file_exists("M1000003.ckp"));

  {
    // The claim is a lock file next to the checkpoint, named after it, and it lasts as long as the
    // object: the end of the block removes it, which the check after the block relies on. Both
    // claims are alive together here.
    checkpoint_claim claim(wagstaff_form(), 1000003, true);
    EXPECT_TRUE(claim.held());
    EXPECT_TRUE(file_exists("W1000003.ckp.inuse.lck"));
    checkpoint_claim other(mersenne_form(), 1000003, true);
    EXPECT_TRUE(other.held());  // the Mersenne checkpoint is another one
  }
  EXPECT_FALSE(file_exists("W1000003.ckp.inuse.lck"));
}

namespace {

// Gives each test its own directory, run state and settings, and a range_records to report
// through. Tests that change the settings or start another range call begin() again, which
// replaces the records object and with it the factors gathered so far.
struct WagstaffRecords : ::testing::Test {
  // The order matters: begin() builds the records from *rs, so the run state and its settings are
  // filled in first. 960 classes done is a complete range; a lower count makes the summary say
  // "partially tested". The vector size of 4 shows up as the "_4" after the kernel name in
  // summaries, but not in factor records.
  void SetUp() override {
    rs = std::make_unique<run_state>();
    rs->locks = &locks;
    cfg = &testutil::fresh_settings(*rs);
    cfg->resultsfile = "results.txt";
    cfg->jsonresultsfile = "results.json.txt";
    cfg->vector_size = 4;
    cfg->stop_after_factor = 1;
    rs->classes_done = 960;
    begin();
  }
  // The range a summary is written for. It keeps the address of form, so form must outlive it, as
  // the two shared form objects do.
  range stage_of(const number_form& form) {
    range a;
    a.label = "korvix_cl_barrett79";
    a.form = &form;
    a.exponent = 1000003;
    a.bit_min = 60;
    a.bit_max = 61;
    a.k_min = 4620;
    a.k_max = 9240;
    return a;
  }
  // The JSON results so far, one object per line. A parse error is recorded but does not stop the
  // test, so callers assert the size before they index.
  std::vector<json_object> json() {
    const auto parsed = parse_json_lines(dir.file("results.json.txt"));
    EXPECT_EQ(parsed.error, "");
    return parsed.objects;
  }

  // The order of these members counts: they are destroyed in reverse, so the working directory is
  // left before dir goes away, and rec goes before the run state it was built on.
  temp_dir dir;
  scoped_cwd cwd{dir.path()};
  // A new range's records (write, quiet: as a driver call's flags say).
  void begin(bool write = true, bool quiet = false) { rec = std::make_unique<range_records>(*rs, write, quiet); }

  std::unique_ptr<run_state> rs;
  settings* cfg = nullptr;
  std::unique_ptr<range_records> rec;
};

const char* const kernel = "korvix_cl_barrett79";

}  // namespace

TEST_F(WagstaffRecords, FactorAndSummaryRecordsNameTheNumber) {
  cfg->wagstaff_factor_file = "wagstaff-factors.txt";
  capture_output cap;
  begin();
  EXPECT_EQ(rec->report_factor(0, test_range(wagstaff_form(), 1000003, 60, 61, kernel), "1234567"), outcome::done);
  EXPECT_EQ(rec->report_factor(1, test_range(wagstaff_form(), 1000003, 60, 61, kernel), "89"), outcome::done);
  // 12 is the number found, not the number left out: ten are shown, so the record says 12 - 10 =
  // 2.
  EXPECT_EQ(rec->report_additional_factors(test_range(wagstaff_form(), 1000003, 60, 61), 12), outcome::done);
  rs->classes_done = 100;
  EXPECT_EQ(rec->report_summary(stage_of(wagstaff_form()), 2), outcome::done);
  // A new range starts with no factors, so those reported above belong to the first summary alone.
  begin();
  rs->classes_done = 960;
  EXPECT_EQ(rec->report_summary(stage_of(wagstaff_form()), 0), outcome::done);
  EXPECT_EQ(rec->report_summary(stage_of(wagstaff_form()), 1), outcome::done);

  const std::string records =
      "(2^1000003+1)/3 has a factor: 1234567 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n"
      "(2^1000003+1)/3 has a factor: 89 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n"
      "(2^1000003+1)/3: 2 additional factors not shown\n"
      "found 2 factors for (2^1000003+1)/3 from 2^60 to 2^61 (partially tested) [korvix 0.12-Win "
      "korvix_cl_barrett79_4]\n"
      "no factor for (2^1000003+1)/3 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n"
      "found 1 factor for (2^1000003+1)/3 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n";
  EXPECT_EQ(read_file("results.txt"), records);
  EXPECT_EQ(cap.out(),
            "Result[00]: (2^1000003+1)/3 has a factor: 1234567\n"
            "Result[01]: (2^1000003+1)/3 has a factor: 89\n"
            "(2^1000003+1)/3: 2 additional factors not shown\n"
            "found 2 factors for (2^1000003+1)/3 from 2^60 to 2^61 (partially tested) [korvix 0.12-Win "
            "korvix_cl_barrett79_4]\n"
            "no factor for (2^1000003+1)/3 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n"
            "found 1 factor for (2^1000003+1)/3 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n");
  EXPECT_EQ(read_file("wagstaff-factors.txt"), "1000003,1234567\n1000003,89\n");
  EXPECT_FALSE(file_exists("wagstaff-factors.txt.lck"));

  // Only summaries write JSON: three of them give three objects, and the factor reports add none.
  // The number form sits straight after the exponent.
  const auto objs = json();
  ASSERT_EQ(objs.size(), 3u);
  for (const json_object& o : objs) {
    ASSERT_GE(o.members.size(), 4u);
    EXPECT_EQ(o.members[1].first, "exponent");
    EXPECT_EQ(o.members[2], (std::pair<std::string, std::string>("numberform", "\"(2^p+1)/3\"")));
    EXPECT_EQ(o["worktype"], "\"TF\"");
  }
  // The list is built from the report_factor calls since begin(), in their order.
  EXPECT_EQ(objs[0]["factors"], "[\"1234567\",\"89\"]");
}

// A Mersenne range keeps its records and JSON line as they were, and its
// factors stay out of the Wagstaff collection.
TEST_F(WagstaffRecords, MersenneRangesAreUnchanged) {
  // The collection file is named here too, so its absence below is due to the form and not to the
  // setting.
  cfg->wagstaff_factor_file = "wagstaff-factors.txt";
  capture_output quiet;
  begin();
  EXPECT_EQ(rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7"), outcome::done);
  EXPECT_EQ(rec->report_summary(stage_of(mersenne_form()), 1), outcome::done);
  EXPECT_EQ(read_file("results.txt"),
            "M1000003 has a factor: 7 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n"
            "found 1 factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n");
  EXPECT_FALSE(file_exists("wagstaff-factors.txt"));
  const auto objs = json();
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_FALSE(objs[0].has("numberform"));
  // The place that numberform takes in a Wagstaff object belongs to worktype here, so the key is
  // left out rather than written with another value.
  EXPECT_EQ(objs[0].members[2].first, "worktype");
}

// The collection is a results file: a factor whose line cannot be written
// fails the pass (after the text record, which a rerun may repeat).
TEST_F(WagstaffRecords, UnwritableFactorFileIsAnError) {
  cfg->wagstaff_factor_file = "no-such-folder/w.txt";
  capture_output cap;
  begin();
  // The folder does not exist, so the file cannot be created. The failure has to reach the caller
  // as outcome::failed, and the error text has to name the path.
  EXPECT_EQ(rec->report_factor(0, test_range(wagstaff_form(), 1000003, 60, 61, kernel), "7"), outcome::failed);
  EXPECT_NE(read_file("results.txt").find("(2^1000003+1)/3 has a factor: 7"), std::string::npos);
  EXPECT_NE(cap.err().find("no-such-folder/w.txt"), std::string::npos) << cap.err();
  // Self-tests write no file at all.
  begin(false);
  // This name could be written, so a missing w.txt shows that the write flag given to begin() held
  // it back, not a failed open.
  cfg->wagstaff_factor_file = "w.txt";
  EXPECT_EQ(rec->report_factor(0, test_range(wagstaff_form(), 1000003, 60, 61, kernel), "7"), outcome::done);
  EXPECT_FALSE(file_exists("w.txt"));
}
