// --tune on the real device: a candidate that cannot build is dropped, the
// winner is ranked only against candidates measured as often (the current
// settings among them) and goes into the settings file only when it beats them
// beyond the noise, nothing else changes, the bound holds, and an interrupt
// leaves the file, the children and the run folders alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/live_run.hpp"
#include "support/test_util.hpp"

namespace {

const char* const USER_SETTINGS =
    "# my own settings, kept as they are\r\n"
    "VectorSize=16\r\n"
    "MyOwnKey=keep me\r\n"
    "# the device sieve\r\n"
    "GPUSieve=1\r\n"
    "GPUSievePrimes=10000\r\n"
    "NumStreams=3\r\n"
    "PrintFormat=%p% | %g\r\n"
    "Checkpoints=1\r\n";

const char* const TUNED[] = {
    "VectorSize=", "GridSize=", "NumStreams=", "GPUSieve=", "GPUSievePrimes=", "GPUSieveSize="};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool is_tuned(const std::string& line) {
  for (const char* k : TUNED)
    if (line.rfind(k, 0) == 0) return true;
  return false;
}

struct table_row {
  int runs = 0;
  bool fastest = false, current = false, ranked = false;
};

// The rows of the final table: the ranked ones first, then those measured fewer times.
std::vector<table_row> table_of(const std::string& out) {
  std::vector<table_row> rows;
  bool in_table = false, ranked = true;
  for (const std::string& line : lines_of(out)) {
    if (!in_table) {
      in_table = testutil::has(line, "GHz-days/day runs CPU load");
      continue;
    }
    if (line.empty()) break;
    if (line.rfind("  measured fewer times", 0) == 0) {
      ranked = false;
      continue;
    }
    if (line.rfind("  dropped:", 0) == 0) continue;
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    table_row row;
    for (size_t i = 1; i < words.size(); i++)
      if (words[i].back() == '%') row.runs = std::stoi(words[i - 1]);
    row.fastest = testutil::has(line, "  fastest");
    row.current = testutil::has(line, "(settings file)");
    row.ranked = ranked;
    rows.push_back(row);
  }
  return rows;
}

// Processes whose working directory lies under folder.
int processes_in(const std::string& folder) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (struct dirent* e = d != nullptr ? readdir(d) : nullptr) {
    char link[4096];
    const std::string path = std::string("/proc/") + e->d_name + "/cwd";
    const ssize_t len = readlink(path.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    link[len] = '\0';
    if (std::string(link).rfind(folder, 0) == 0) n++;
  }
  if (d != nullptr) closedir(d);
  return n;
}

}  // namespace

TEST(Tune, AFailingCandidateIsDroppedAndOnlyTheTunedLinesAreWritten) {
  testutil::temp_dir dir;
  testutil::write_file(dir.file("korvix.ini"), USER_SETTINGS);
  // The real kernels, made to fail for one vector size only.
  testutil::write_file(dir.file("korvix_Kernels.cl"),
                       "#if VECTOR_SIZE == 8\n#error forced\n#endif\n" + testutil::read_file(KORVIX_KERNEL_FILE));
  const auto start = std::chrono::steady_clock::now();
  testutil::run_result r = testutil::run_korvix(dir.path(), "-d 11 --tune --write --seconds 120 -tf 130000027 66 67");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The bound is kept by deadlines on every child, not by luck: start-up and
  // the table on top are all it may add. The bound leaves room for a loaded
  // machine, where one child's start-up alone can take twenty seconds, to
  // reach the failing candidate.
  EXPECT_LT(took, 120 + 30) << r.out;

  testutil::expect_in_order(r.out, {"Tuning on M130000027 from 2^66 to 2^67 for at most 120 seconds",
                                    "VectorSize=16 GPUSieve=1", "GHz-days/day", "VectorSize=8 GPUSieve=1",
                                    "dropped: the run ended (exit code", "Measured on M130000027"});
  EXPECT_TRUE(testutil::has(r.out, "  dropped: VectorSize=8 ")) << r.out;

  // The winner and the current settings rest on as many runs as every ranked
  // candidate; whatever ran fewer times is listed below them.
  const std::vector<table_row> rows = table_of(r.out);
  ASSERT_FALSE(rows.empty()) << r.out;
  ASSERT_TRUE(rows.front().ranked) << r.out;
  int fastest = 0, current = 0;
  for (const table_row& row : rows) {
    if (row.ranked) {
      EXPECT_EQ(row.runs, rows.front().runs) << r.out;
    } else {
      EXPECT_LT(row.runs, rows.front().runs) << r.out;
    }
    fastest += row.fastest;
    current += row.current;
    if (row.fastest || row.current) {
      EXPECT_TRUE(row.ranked) << r.out;
    }
  }
  EXPECT_EQ(fastest, 1) << r.out;
  EXPECT_EQ(current, 1) << r.out;
  // A write needs a gain beyond the noise; otherwise the file stays as it was, --write or not.
  const bool written = testutil::has(r.out, "Written into korvix.ini: ");
  EXPECT_EQ(written, testutil::has(r.out, "faster than the current settings (median of ")) << r.out;
  if (!written) {
    EXPECT_TRUE(testutil::has(r.out, "fastest  (settings file)") ||
                testutil::has(r.out, "No setting is faster than the current ones beyond the measured noise") ||
                testutil::has(r.out, "too few runs to tell the best"))
        << r.out;
    EXPECT_EQ(testutil::read_file(dir.file("korvix.ini")), USER_SETTINGS);
  }

  const std::vector<std::string> before = lines_of(USER_SETTINGS);
  const std::vector<std::string> after = lines_of(testutil::read_file(dir.file("korvix.ini")));
  ASSERT_GE(after.size(), before.size()) << testutil::read_file(dir.file("korvix.ini"));
  for (size_t i = 0; i < before.size(); i++) {
    if (is_tuned(before[i]))
      EXPECT_TRUE(is_tuned(after[i])) << after[i];
    else
      EXPECT_EQ(after[i], before[i]);
    EXPECT_EQ(after[i].back(), '\r') << "line end of line " << i + 1;
  }
  for (size_t i = before.size(); i < after.size(); i++) EXPECT_TRUE(is_tuned(after[i])) << after[i];
  EXPECT_FALSE(testutil::has(testutil::read_file(dir.file("korvix.ini")), "VectorSize=8"));
  // The user's folder gets no files from the runs.
  EXPECT_FALSE(testutil::file_exists(dir.file("results.txt")));
}

TEST(Tune, AnInterruptStopsTheChildrenAndWritesNothing) {
  testutil::temp_dir dir, runs;
  testutil::write_file(dir.file("korvix.ini"), USER_SETTINGS);
  setenv("TMPDIR", runs.path().c_str(), 1);
  testutil::live_run run(dir.path(),
                         {"-d", "11", "--tune", "--write", "--seconds", "120", "-tf", "130000027", "66", "67"});
  ASSERT_TRUE(run.wait_for("GHz-days/day, CPU load")) << run.out();
  // The next candidate is starting or running now.
  run.signal(SIGINT);
  EXPECT_EQ(run.finish(), 1) << run.out();
  unsetenv("TMPDIR");
  EXPECT_TRUE(testutil::has(run.out(), "--tune interrupted: nothing written")) << run.out();
  EXPECT_FALSE(testutil::has(run.out(), "Measured on")) << run.out();
  EXPECT_EQ(testutil::read_file(dir.file("korvix.ini")), USER_SETTINGS);
  // The children are waited for before korvix exits. A process the OpenCL
  // driver started for a child's kernel build (its linker) can outlive that
  // child by a moment on a loaded machine; it must be gone within a minute.
  int left = processes_in(runs.path());
  for (int i = 0; i < 600 && left != 0; i++) {
    usleep(100 * 1000);
    left = processes_in(runs.path());
  }
  EXPECT_EQ(left, 0);
  testutil::run_result ls = testutil::run_program(runs.path(), "ls -A");
  EXPECT_EQ(ls.out, "");
}
