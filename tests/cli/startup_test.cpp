/*
 * Runs the real korvix binary and checks what it does between launch and its first work: which
 * messages come out, in what order, with which exit code, and what stays on disk. Each run gets a
 * fresh temporary folder with its own korvix.ini, so no state passes from one run to the next.
 * Plain cases collect the finished output through run_korvix; the interrupt case needs live_run to
 * send a signal midway, and the progress line case opens its own pseudo-terminal because it
 * depends on the window width.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/engine_e2e_util.hpp"
#include "support/live_run.hpp"
#include "support/test_util.hpp"

using testutil::run_korvix;

using testutil::expect_in_order;
using testutil::has;
using testutil::live_run;

// Device 91 cannot be started, so the run gets through the settings and ends at the OpenCL start.
TEST(Startup, FailedOpenClStartExitsTwo) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), "NumStreams=5\n");
  auto r = run_korvix(dir.path(), "-d 91 -tf 66362159 60 61");
  EXPECT_EQ(r.exit_code, 2);
  // The order matters: settings and compile-time options are printed before the device is tried,
  // so a failed start still shows them. In init_CL(5, 91) the 5 comes from NumStreams in the file
  // and the 91 from -d.
  expect_in_order(r.out, {"korvix 0.12-Win (64bit build)\n\n", "\nRuntime options\n", "  NumStreams                5\n",
                          "Compiletime options\n  SIEVE_SIZE                289731bits\n", "init_CL(5, 91) failed\n"});
  EXPECT_FALSE(has(r.out, "OpenCL device info"));
}

TEST(Startup, InterruptDuringTheSelftestStopsBeforeTheFirstAssignment) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), "GridSize=0\n");
  live_run run(dir.path(), {"-d", "11", "-tf", "66362159", "60", "61"});
  // The self-test has its handler in place once it shows its first case.
  ASSERT_TRUE(run.wait_for("testcase 1/19")) << run.out();
  // Sent any earlier, SIGINT could still have its default action and end the process without a
  // message.
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 0) << run.out();
  // The assignment is still announced after the interrupted self-test; the missing "Starting trial
  // factoring" line below is what shows that no work began on it.
  expect_in_order(run.out(), {"\nkorvix will exit once the current test is finished.\n",
                              "selftest INTERRUPTED: ", "got assignment: exp=66362159 bit_min=60 bit_max=61\n"});
  EXPECT_FALSE(has(run.out(), "selftest PASSED!"));
  EXPECT_FALSE(has(run.out(), "Starting trial factoring"));
}

// Files the run could not write are found at start-up, before the device and
// the work, and nothing is left behind or changed.
TEST(Startup, UnwritableResultsOrWorkFileStopsBeforeAnyWork) {
  // One way to make an output path unwritable. Each row sets either directory or dangling and
  // leaves the other null; settings go on top of the shared test settings, and message is the
  // whole of stderr.
  struct row {
    const char* what;
    const char* args;
    std::map<std::string, std::string> settings;
    const char* directory;  // made a folder
    const char* dangling;   // made a link into a missing folder
    std::string message;
  };
  const row rows[] = {
      {"results file a folder",
       "-d 11",
       {},
       "results.txt",
       nullptr,
       "ERROR: cannot write the results file \"results.txt\": Is a directory; korvix stops before any work\n"},
      {"results link into a missing folder",
       "-d 11 -tf 1000003 1 20",
       {},
       nullptr,
       "results.txt",
       "ERROR: cannot write the results file \"results.txt\": No such file or directory; korvix stops before any "
       "work\n"},
      {"JSON results file a folder",
       "-d 11",
       {{"JSONResultsFile", "r.json"}},
       "r.json",
       nullptr,
       "ERROR: cannot write the JSON results file \"r.json\": Is a directory; korvix stops before any work\n"},
      {"Wagstaff factor file a folder",
       "-d 11",
       {{"WagstaffFactorFile", "w.txt"}},
       "w.txt",
       nullptr,
       "ERROR: cannot write the Wagstaff factor file \"w.txt\": Is a directory; korvix stops before any work\n"},
      {"work file a folder",
       "-d 11",
       {{"WorkFile", "work"}},
       "work",
       nullptr,
       "ERROR: cannot write the work file \"work\": Is a directory; korvix stops before any work\n"},
  };
  for (const row& r : rows) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file("korvix.ini"), e2e::settings(r.settings));
    testutil::write_file(dir.file("worktodo.txt"), "Factor=1000003,1,20\n");
    if (r.directory) {
      ASSERT_EQ(mkdir(dir.file(r.directory).c_str(), 0755), 0);
    }
    if (r.dangling) {
      // The link itself can be made, but its target folder does not exist, so creating the file
      // through it fails with "No such file or directory".
      ASSERT_EQ(symlink("missing/results.txt", dir.file(r.dangling).c_str()), 0);
    }
    auto res = run_korvix(dir.path(), r.args);
    EXPECT_EQ(res.exit_code, 1) << r.what << res.out << res.err;
    EXPECT_EQ(res.err, r.message) << r.what;
    EXPECT_FALSE(has(res.out, "OpenCL device info")) << r.what;
    EXPECT_EQ(testutil::read_file(dir.file("worktodo.txt")), "Factor=1000003,1,20\n") << r.what;
    // A lock file left behind would show that the early stop skipped its cleanup.
    EXPECT_FALSE(testutil::file_exists(dir.file("worktodo.txt.instance.lck"))) << r.what;
  }
}

// A small exponent lowers the host sieve's SievePrimes; only the host sieve's
// run is told so, as the device sieve keeps below the exponent by itself.
TEST(Startup, SievePrimesLoweringIsToldOnlyWhenTheHostSieves) {
  for (int gpu_sieve : {0, 1}) {
    SCOPED_TRACE(gpu_sieve);
    testutil::temp_dir dir;
    testutil::write_file(dir.file("korvix.ini"), "GPUSieve=" + std::to_string(gpu_sieve) + "\nVectorSize=16\n");
    auto r = run_korvix(dir.path(), "-d 11 -tf 100003 40 41");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "no factor for M100003 from 2^40 to 2^41")) << r.out;
    // Compares two booleans, so it checks both directions: the warning must appear with GPUSieve=0
    // and must be absent with GPUSieve=1.
    EXPECT_EQ(has(r.out, "WARNING: SievePrimes is too big for the current assignment, lowering to "), gpu_sieve == 0)
        << r.out;
  }
}

// In a terminal of 40 columns the rewritten progress line keeps to 39, so
// it never wraps into a new row per class.
TEST(Startup, CompactProgressLineFitsANarrowTerminal) {
  testutil::temp_dir dir;
  testutil::write_file(
      dir.file("korvix.ini"),
      e2e::settings({{"PrintMode", "1"}, {"PrintFormat", "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%"}}));
  struct winsize ws {};
  ws.ws_col = 40;
  ws.ws_row = 24;
  int master = -1;
  // The child gets the pseudo-terminal as its stdin, stdout and stderr, already 40 columns wide
  // when korvix starts.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    setenv("KORVIX_PROGRESS_EVERY_CLASS", "1", 1);
    execl(KORVIX_BIN, KORVIX_BIN, "-d", "11", "-tf", "66362159", "58", "59", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit keeps the forked copy from running the test program's own
    // exit handlers.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  // Read until the child closes the terminal; a hung child is killed.
  for (int idle = 0; idle < 120;) {
    pollfd p{master, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready == 0) {
      idle++;
      continue;
    }
    const ssize_t n = read(master, buf, sizeof buf);
    // On Linux, reading the master fails with EIO once the child's side is closed, so an error
    // here is the normal end too.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Harmless if the child has already exited: its pid stays reserved until waitpid collects it.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  // The terminal turns each "\n" into "\r\n", hence the "\r" in the search text.
  const size_t header = out.find("\nhdr\r\n");
  const size_t end = out.find("no factor for M66362159 from 2^58 to 2^59");
  ASSERT_NE(header, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  // header points at the newline before "hdr", so the slice starts with "hdr" itself and stops
  // just before the result line.
  const std::string lines = out.substr(out.find('\n', header) + 1, end - out.find('\n', header) - 1);
  int pieces = 0;
  size_t from = 0;
  while (from < lines.size()) {
    // Both "\r" and "\n" end a piece, as a rewritten line returns with "\r" alone. For "hdr\r\n"
    // the first piece has length 3, and the empty one between "\r" and "\n" is skipped.
    size_t to = lines.find_first_of("\r\n", from);
    if (to == std::string::npos) to = lines.size();
    if (to > from) {
      pieces++;
      EXPECT_LE(to - from, 39u) << "\"" << lines.substr(from, to - from) << "\"";
    }
    from = to + 1;
  }
  // "hdr" is the first piece, so two means that at least one more was printed and measured.
  EXPECT_GE(pieces, 2) << lines;
}
