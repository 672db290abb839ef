/*
 * Starts korvix with different command lines and checks the exit code and what arrives on stdout
 * and stderr. The cases cover options that end the program early: help, version, malformed or
 * unknown options, and an assignment that is refused. Each test makes one temporary folder and
 * puts no settings or work file in it, so the outcome rests on the arguments alone. Help and
 * version must exit with 0, errors with 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/run_state.hpp"
#include "support/test_util.hpp"

using testutil::run_korvix;

namespace {

// Compared with everything from "Usage: " to the end of stdout, so a change to the program's help,
// even in spacing or the last newline, has to be repeated here. KORVIX_BIN has to be a string
// literal, as it is joined to its neighbours at compile time; the program must print the same
// path.
const char* const USAGE = "Usage: " KORVIX_BIN
                          " [options]\n"
                          "  -h|--help              display this help and exit\n"
                          "  --version              display the version and exit\n"
                          "  -d <xy>                specify to use OpenCL platform number x and\n"
                          "                         device number y in this program\n"
                          "  -d c                   force using all CPUs\n"
                          "  -d g                   force using the first GPU\n"
                          "  -d <xy>,<xy>,...       share the work out over several devices\n"
                          "  -d all                 use every GPU (every device when there is no GPU)\n"
                          "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n"
                          "                         instead of parsing the worktodo file\n"
                          "  -tfw <exp> <min> <max> the same for the Wagstaff number (2^<exp>+1)/3\n"
                          "  -i|--inifile <file>    load <file> as inifile (default: korvix.ini)\n"
                          "  -st                    run builtin selftest (half the testcases) and exit\n"
                          "  -st2                   run builtin selftest (all testcases) and exit\n"
                          "  --tune                 measure the settings that change speed on the device\n"
                          "                         (-d, and -tf for the assignment to measure on) and\n"
                          "                         offer to write the fastest into the settings file\n"
                          "  --write                with --tune: write them without asking\n"
                          "  --seconds <n>          with --tune: the time it may take (default 180)\n"
                          "\n"
                          "options for debugging purposes\n"
                          "  --timertest            run test of timer functions and exit\n"
                          "  --sleeptest            run test of sleep functions and exit\n"
                          "  --perftest             run performance test of the sieve and other parts, then exit\n"
                          "  --CLtest               run test of some OpenCL functions and exit\n"
                          "                         specify -d before --CLtest to test the specified device\n";

}  // namespace

TEST(Options, UsageTextAfterTheBanner) {
  testutil::temp_dir dir;
  // Help wins over the options before it: the last entry neither starts the self-test nor
  // complains about x.ini, which this test never creates.
  for (const char* args : {"-h", "--help", "-d 1 -h", "-st -i x.ini --help"}) {
    auto r = run_korvix(dir.path(), args);
    EXPECT_EQ(r.exit_code, 0) << args;
    EXPECT_EQ(r.err, "") << args;
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
    ASSERT_EQ(r.out.rfind("korvix 0.12-Win", 0), 0u) << r.out;
    size_t at = r.out.find("Usage: ");
    // Must stop the test here, as substr() throws when given npos.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(r.out.substr(at), USAGE) << args;
    EXPECT_EQ(r.out.find("Runtime options"), std::string::npos);  // nothing starts up
  }
}

// A known option with a missing or malformed value is reported on stdout, an unknown option on
// stderr. The row "-x -h" shows that the unknown option ends the run before the later help request
// counts.
TEST(Options, ErrorsExitOneOnTheirStream) {
  testutil::temp_dir dir;
  struct row {
    const char* args;
    // The whole expected stream, not a piece of it; an empty string means that nothing may be
    // printed there.
    const char* out;
    const char* err;
  } rows[] = {
      {"-d", "ERROR: no device number specified for option \"-d\"\n", ""},
      {"-d 1x", "ERROR: can't parse <device number> for option \"-d\"\n", ""},
      {"-tf 66362159 60", "ERROR: missing parameters for option \"-tf\"\n", ""},
      {"-tf 66362159x 60 61", "ERROR: can't parse parameter <exp> for option \"-tf\"\n", ""},
      {"-tf 66362159 sixty 61", "ERROR: can't parse parameter <min> for option \"-tf\"\n", ""},
      {"-tf 66362159 60 61.0", "ERROR: can't parse parameter <max> for option \"-tf\"\n", ""},
      {"-i", "ERROR: no file name specified for option \"-i\"\n", ""},
      {"-st --inifile", "ERROR: no file name specified for option \"--inifile\"\n", ""},
      {"--frobnicate", "", "ERROR: unknown option '--frobnicate'\n"},
      {"-x -h", "", "ERROR: unknown option '-x'\n"},
      {"-d 11 -tf 66362159 60 61 extra", "", "ERROR: unknown option 'extra'\n"},
      {"--perftest abc", "ERROR: can't parse <n> for option \"--perftest\"\n", ""},
      {"-d 11 --perftest 3x", "ERROR: can't parse <n> for option \"--perftest\"\n", ""},
  };
  for (const row& r : rows) {
    auto res = run_korvix(dir.path(), r.args);
    EXPECT_EQ(res.exit_code, 1) << r.args;
    // Equality also rules out a banner before the message, unlike the help output.
    EXPECT_EQ(res.out, r.out) << r.args;
    EXPECT_EQ(res.err, r.err) << r.args;
  }
}

// Stdout holds the version and a newline with no banner, so a script can read it directly. In the
// second entry the assignment after --version must not run.
TEST(Options, VersionPrintsTheVersionAlone) {
  testutil::temp_dir dir;
  for (const char* args : {"--version", "-d 11 --version -tf 66362159 60 61"}) {
    auto r = run_korvix(dir.path(), args);
    EXPECT_EQ(r.exit_code, 0) << args;
    EXPECT_EQ(r.out, KORVIX_VERSION "\n") << args;
    EXPECT_EQ(r.err, "") << args;
  }
}

TEST(Options, RejectedTfAssignmentExitsOneWithItsWarning) {
  testutil::temp_dir dir;
  // The arguments parse well, but 1000001 = 101 * 9901 is composite, so it is the check of the
  // assignment that refuses them.
  auto r = run_korvix(dir.path(), "-tf 1000001 60 61");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("WARNING: exponent is not prime!\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ignoring TF M1000001 from 2^60 to 2^61!"), std::string::npos) << r.out;
  // The refusal has to come before the start-up output, and no results file may be left behind.
  EXPECT_EQ(r.out.find("Runtime options"), std::string::npos);
  EXPECT_FALSE(testutil::file_exists(dir.file("results.txt")));
}
