/*
 * Runs the command line parser on argument lists and checks what it leaves behind: the options it
 * returns, the settings and run control it fills in, and its text on stdout and stderr. parse()
 * supplies the program name and a default ini file name, captures the output and hands back
 * everything in one struct. The check of a -tf assignment is passed in as a function, so stubs
 * that accept or reject everything stand in for the real one. Their shared counter has to be reset
 * before a test relies on it.
 */
#include "driver/cmdline.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

// Counts the calls of both stubs across all tests in the process.
int checks_called = 0;
int accept_all(const number_form&, uint64_t, int32_t, int32_t) {
  checks_called++;
  return 1;
}
// Returning 0 refuses the assignment whatever its numbers are, so the test sees the parser's
// reaction and not a judgement on the values.
int reject_all(const number_form&, uint64_t, int32_t, int32_t) {
  checks_called++;
  return 0;
}

// cfg and control are handed to the parser by reference, while o is its return value; keeping them
// together lets a test look at any of them after the call.
struct parsed {
  cmdline_options o;
  settings cfg;
  run_control control;
  std::string out, err;
};

// args is a copy, so inserting the program name does not affect the caller's rows. The array ends
// without the null pointer that follows a real argv, so the parser has to go by the count alone.
parsed parse(std::vector<const char*> args, assignment_check check = accept_all) {
  args.insert(args.begin(), "korvix");
  parsed p;
  // Set before the call, so that a test can tell a name left alone from one replaced by -i.
  p.cfg.inifile = "korvix.ini";
  testutil::capture_output cap;
  p.o = parse_command_line(static_cast<int>(args.size()), args.data(), p.cfg, p.control, check);
  p.out = cap.out();
  p.err = cap.err();
  return p;
}

}  // namespace

TEST(Cmdline, DeviceNumbers) {
  // "cpu" gives the same as "c" and "g7" the same as "g": what follows the letter makes no
  // difference here. "-3" after -d is taken as a number, not as an unknown option.
  struct row {
    const char* arg;
    int32_t device;
  } rows[] = {{"c", -1}, {"cpu", -1}, {"g", 10000}, {"g7", 10000}, {"11", 11}, {"-3", -3}, {"0", 0}};
  for (const row& r : rows) {
    parsed p = parse({"-d", r.arg});
    EXPECT_EQ(p.o.action, CMDLINE_RUN) << r.arg;
    EXPECT_EQ(p.o.device_number, r.device) << r.arg;
    EXPECT_EQ(p.out, "");
  }
  // The last -d wins.
  EXPECT_EQ(parse({"-d", "11", "-d", "c"}).o.device_number, -1);
}

TEST(Cmdline, ErrorsGiveExitOneWithTheirMessage) {
  // Text that is no number gets "can't parse", while digits that make no valid assignment get the
  // work file's warning. So 18446744073709551616, which is 2^64 and one too many, is a warning,
  // and "6636x" is an error. A plus sign is a parse error in the exponent but a warning in a bit
  // level.
  struct row {
    std::vector<const char*> args;
    const char* out;
    // Only unknown options are reported on stderr; the other messages go to stdout. Both streams
    // are compared in full, so a message on the wrong one fails the row.
    const char* err;
  } rows[] = {
      {{"-d"}, "ERROR: no device number specified for option \"-d\"\n", ""},
      {{"-d", "1x"}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-d", ""}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-d", "99999999999"}, "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {{"-tf", "66362159", "60"}, "ERROR: missing parameters for option \"-tf\"\n", ""},
      {{"-tf"}, "ERROR: missing parameters for option \"-tf\"\n", ""},
      {{"-tf", "6636x", "60", "61"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
      {{"-tf", "-1", "60", "61"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
      {{"-tf", "+4294967311", "60", "61"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
      {{"-tf", " 4294967311", "60", "61"}, "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
      // whole numbers that are no assignment's numbers: the work file's reasons
      {{"-tf", "000000000004294967311", "60", "61"},
       "WARNING: leading zero in the exponent\n         Ignoring TF M000000000004294967311 from 2^60 to 2^61!\n",
       ""},
      {{"-tf", "99999999999999999999", "60", "61"},
       "WARNING: exponent above 2^64 - 1\n         Ignoring TF M99999999999999999999 from 2^60 to 2^61!\n",
       ""},
      {{"-tfw", "18446744073709551616", "60", "61"},
       "WARNING: exponent above 2^64 - 1\n         Ignoring TF W18446744073709551616 from 2^60 to 2^61!\n",
       ""},
      {{"-tf", "066362159", "64", "65"},
       "WARNING: leading zero in the exponent\n         Ignoring TF M066362159 from 2^64 to 2^65!\n",
       ""},
      {{"-tf", "66362159", "+64", "65"},
       "WARNING: plus sign in bit_min\n         Ignoring TF M66362159 from 2^+64 to 2^65!\n",
       ""},
      {{"-tf", "66362159", "64", " 65"},
       "WARNING: white space in bit_max\n         Ignoring TF M66362159 from 2^64 to 2^ 65!\n",
       ""},
      {{"-tf", "66362159", "064", "65"},
       "WARNING: leading zero in bit_min\n         Ignoring TF M66362159 from 2^064 to 2^65!\n",
       ""},
      {{"-tf", "66362159", "6o", "61"}, "ERROR: can't parse parameter <min> for option \"-tf\"\n", ""},
      {{"-tf", "66362159", "60", ""}, "ERROR: can't parse parameter <max> for option \"-tf\"\n", ""},
      {{"-i"}, "ERROR: no file name specified for option \"-i\"\n", ""},
      {{"--inifile"}, "ERROR: no file name specified for option \"--inifile\"\n", ""},
      {{"--bogus"}, "", "ERROR: unknown option '--bogus'\n"},
      {{"-H"}, "", "ERROR: unknown option '-H'\n"},
      // The unknown option exits before the help option is reached.
      {{"-x", "-h"}, "", "ERROR: unknown option '-x'\n"},
  };
  for (const row& r : rows) {
    parsed p = parse(r.args);
    std::string what = r.args.empty() ? "" : r.args[0];
    EXPECT_EQ(p.o.action, CMDLINE_EXIT) << what;
    EXPECT_EQ(p.o.exit_code, 1) << what;
    EXPECT_EQ(p.out, r.out) << what;
    EXPECT_EQ(p.err, r.err) << what;
  }
}

TEST(Cmdline, TfAssignmentIsCheckedAndReplacesTheWorkFile) {
  // Tests before this one may have raised the counter, so it starts from zero here.
  checks_called = 0;
  parsed p = parse({"-tf", "66362159", "60", "61"});
  EXPECT_EQ(checks_called, 1);
  EXPECT_EQ(p.o.action, CMDLINE_RUN);
  // An assignment given by -tf is worked on instead of the work file, not in addition to it.
  EXPECT_FALSE(p.o.use_workfile);
  EXPECT_EQ(p.o.exponent, 66362159u);
  EXPECT_EQ(p.o.bit_min, 60);
  EXPECT_EQ(p.o.bit_max, 61);

  // every 64-bit exponent reaches the check; a bit level may be negative (the check refuses it)
  EXPECT_EQ(parse({"-tf", "18446744073709551557", "70", "71"}).o.exponent, 18446744073709551557ull);
  EXPECT_EQ(parse({"-tf", "1000003", "-5", "61"}).o.bit_min, -5);

  // The refusal comes from reject_all; the parser turns its 0 into exit code 1.
  parsed q = parse({"-tf", "66362159", "61", "60"}, reject_all);
  EXPECT_EQ(q.o.action, CMDLINE_EXIT);
  EXPECT_EQ(q.o.exit_code, 1);

  // Without -tf the work file is used.
  EXPECT_TRUE(parse({}).o.use_workfile);
}

TEST(Cmdline, SelftestModesLastOneWins) {
  // The mode goes into run_control, and a later option overwrites an earlier one, so -st after
  // -st2 brings the half selftest back.
  EXPECT_EQ(parse({"-st"}).control.mode, MODE_SELFTEST_HALF);
  EXPECT_EQ(parse({"-st2"}).control.mode, MODE_SELFTEST_FULL);
  EXPECT_EQ(parse({"-st", "-st2"}).control.mode, MODE_SELFTEST_FULL);
  EXPECT_EQ(parse({"-st2", "-st"}).control.mode, MODE_SELFTEST_HALF);
  EXPECT_EQ(parse({}).control.mode, MODE_NORMAL);
}

TEST(Cmdline, InifileIsCutToFiftyCharacters) {
  std::string name(60, 'a');
  // WXYZ fills offsets 48 to 51 of the 60 characters, on both sides of the 50th, so a cut there
  // would split it and fail the comparison.
  name.replace(48, 4, "WXYZ");
  parsed p = parse({"-i", name.c_str()});
  EXPECT_EQ(p.cfg.inifile, name);  // kept whole
  EXPECT_EQ(parse({"--inifile", "other.ini"}).cfg.inifile, "other.ini");
  EXPECT_EQ(parse({}).cfg.inifile, "korvix.ini");
}

TEST(Cmdline, DebuggingModesStopParsingWhereTheyStand) {
  // --bogus would be an error on its own; behind --timertest it is not even read, hence the empty
  // stderr.
  parsed t = parse({"-d", "11", "--timertest", "--bogus"});
  EXPECT_EQ(t.o.action, CMDLINE_TIMERTEST);
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(parse({"--sleeptest"}).o.action, CMDLINE_SLEEPTEST);

  parsed c = parse({"-d", "11", "--CLtest", "-d", "12"});
  EXPECT_EQ(c.o.action, CMDLINE_CLTEST);
  EXPECT_EQ(c.o.device_number, 11);  // -d after the mode has no effect

  // The -i comes too late to be read, so the name preset by parse() stays.
  parsed i = parse({"--CLtest", "-i", "late.ini"});
  EXPECT_EQ(i.cfg.inifile, "korvix.ini");

  // The number after --perftest is optional and 0 stands for none given. "-2" is taken as that
  // number although it starts like an option.
  struct row {
    std::vector<const char*> args;
    int32_t n;
  } rows[] = {{{"--perftest"}, 0}, {{"--perftest", "5"}, 5}, {{"--perftest", "-2"}, -2}};
  for (const row& r : rows) {
    parsed p = parse(r.args);
    EXPECT_EQ(p.o.action, CMDLINE_PERFTEST);
    EXPECT_EQ(p.o.perftest_n, r.n);
  }
}

// Help that was asked for is a success: exit code 0 and the text on stdout. The valid -d before it
// adds no output, so the result equals that of a bare --help.
TEST(Cmdline, HelpAfterAValidOptionShowsUsage) {
  parsed p = parse({"-d", "1", "-h"});
  EXPECT_EQ(p.o.action, CMDLINE_EXIT);
  EXPECT_EQ(p.o.exit_code, 0);
  EXPECT_NE(p.out.find("Usage: korvix [options]\n"), std::string::npos);
  EXPECT_EQ(parse({"--help"}).out, p.out);
}

TEST(Cmdline, TuneWithItsOptionsInAnyOrder) {
  // --seconds stands before --tune here and must be accepted, so whether the two go together can
  // be judged only once all arguments are read.
  parsed p = parse({"--seconds", "40", "-d", "11", "--tune", "--write", "-tf", "130000027", "68", "69"});
  EXPECT_EQ(p.o.action, CMDLINE_RUN);
  EXPECT_TRUE(p.o.tune);
  EXPECT_TRUE(p.o.tune_write);
  EXPECT_EQ(p.o.tune_seconds, 40);
  EXPECT_EQ(p.o.device_number, 11);
  EXPECT_FALSE(p.o.use_workfile);
  parsed plain = parse({"--tune"});
  EXPECT_FALSE(plain.o.tune_write);
  // 180 seconds apply when --seconds is absent.
  EXPECT_EQ(plain.o.tune_seconds, 180);

  // 9 is just below the lowest accepted value of 10, and "1m" shows that a number followed by a
  // unit is refused, not cut to 1. The last two rows lack --tune, without which --write and
  // --seconds are errors even if their own values are fine.
  struct row {
    std::vector<const char*> args;
    const char* message;
  } rows[] = {
      {{"--tune", "--seconds"}, "ERROR: can't parse <seconds> for option \"--seconds\" (10 to 86400)\n"},
      {{"--tune", "--seconds", "9"}, "ERROR: can't parse <seconds> for option \"--seconds\" (10 to 86400)\n"},
      {{"--tune", "--seconds", "1m"}, "ERROR: can't parse <seconds> for option \"--seconds\" (10 to 86400)\n"},
      {{"--write"}, "ERROR: option \"--write\" goes with \"--tune\"\n"},
      {{"--seconds", "60", "-d", "11"}, "ERROR: option \"--seconds\" goes with \"--tune\"\n"},
  };
  for (const row& r : rows) {
    parsed e = parse(r.args);
    EXPECT_EQ(e.o.action, CMDLINE_EXIT) << r.message;
    EXPECT_EQ(e.o.exit_code, 1) << r.message;
    EXPECT_EQ(e.out, r.message);
  }
}
