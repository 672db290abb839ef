// A short real queue of assignments, run once to count its file operations
// and then once for every n with the nth operation failing (no space left, an
// I/O error for a sync). Whatever fails: a message that names it, exit code 0
// or 1, a work file that is one of its complete versions, and after a clean
// resume every assignment done and every factor in the results file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/run_state.hpp"
#include "config/settings.hpp"
#include "driver/main_loop.hpp"
#include "engine/sieve.hpp"
#include "files/add_file.hpp"
#include "files/file_io.hpp"
#include "opencl/device.hpp"
#include "opencl/launch.hpp"
#include "opencl/streams.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

// Each assignment stops after the class of its known factor, so the queue
// takes a fraction of a second; checkpoints every second class.
const std::string settings_text = e2e::settings({{"Checkpoints", "2"}, {"StopAfterFactor", "2"}});
const std::string work_text =
    "# queue of the fault test\n"
    "Factor=1000033,20,24\n"
    "Factor=N/A,1000151,20,22\n";
const std::string add_text = "Factor=1000273,22,25\n";
const std::vector<std::string> assignment_lines = {"Factor=1000033,20,24", "Factor=N/A,1000151,20,22",
                                                   "Factor=1000273,22,25"};
// M1000033, M1000151 and M1000273 have these factors (2kp + 1 with k = 3, 1, 8).
const std::vector<std::string> known_factors = {"6000199", "2000303", "16004369"};

class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new temp_dir;
    write_file(home_->file("korvix_Kernels.cl"), read_file(KORVIX_KERNEL_FILE));
    write_file(home_->file("korvix.ini"), settings_text);
    scoped_cwd cwd(home_->path());
    run_state& rs = test_state;
    rs.locks = &locks;
    capture_output cap;
    const settings& cfg = testutil::settings_from_file(rs, "korvix.ini");
    int rc = 1;
    session_ = testutil::start_session(rs, cfg, 0, &rc);
    if (rc != 0) return;
    const device_info_t& info = session_->device_info;
    rs.threads_per_grid =
        cfg.threads_per_grid_max < info.max_threads_per_grid ? cfg.threads_per_grid_max : info.max_threads_per_grid;
    rs.threads_per_grid = launchable_threads_per_grid(rs.threads_per_grid, cfg.vector_size,
                                                      launch_group_limit(rs.gpu_type, info.max_threads_per_block));
    if (session_.pipe().make_streams(*session_, cfg, rs.threads_per_grid) != 0) return;
    sieve_ = new host_sieve();
    rs.sieve = sieve_;
    rs.sieve_primes_upper_limit = cfg.sieve_primes_max;
    sieve_primes_ = rs.sieve_primes;
    rs.control.mode = MODE_NORMAL;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (ready_) {
      delete sieve_;
      sieve_ = nullptr;
      test_state.sieve = nullptr;
    }
    ready_ = false;
    session_.reset();
    test_state.device = nullptr;
    delete home_;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "device start-up failed"; }

  struct run {
    int exit_code;
    std::string out, err;
  };
  // The assignment loop over the work file in dir, as korvix runs it.
  static run run_queue(const std::string& dir) {
    scoped_cwd cwd(dir);
    test_state.control.quit = 0;
    test_state.sieve_primes = sieve_primes_;
    capture_output cap;
    loop_end end = assignment_loop(test_state, cmdline_options{});
    return {end.exit_code, cap.out(), cap.err()};
  }

  static inline testutil::started_device session_;
  static inline temp_dir* home_ = nullptr;
  static inline bool ready_ = false;
  static inline host_sieve* sieve_ = nullptr;
  static inline uint32_t sieve_primes_ = 0;
};

// Every complete version of the work file: before or after the merge of the
// add file (which may fail), with none, the first, the first two ... of its
// assignments done.
std::set<std::string> complete_versions() {
  std::set<std::string> versions;
  for (bool merged : {false, true}) {
    std::vector<std::string> lines = {"# queue of the fault test"};
    for (size_t i = 0; i < assignment_lines.size(); i++)
      if (merged || i < 2) lines.push_back(assignment_lines[i]);
    for (size_t done = 0; done < lines.size(); done++) {
      std::string text;
      for (size_t i = 0; i < lines.size(); i++)
        if (i == 0 || i > done) text += lines[i] + "\n";
      versions.insert(text);
    }
  }
  versions.insert(work_text);  // as written, before any rewrite
  return versions;
}

void prepare(const std::string& dir) {
  write_file(dir + "/worktodo.txt", work_text);
  write_file(dir + "/worktodo.add", add_text);
}

TEST_F(FaultInjection, EveryFailingFileOperationIsReportedAndLosesNothing) {
  temp_dir clean;
  prepare(clean.path());
  const long before = io_operation_count();
  const run counted = run_queue(clean.path());
  const long operations = io_operation_count() - before;
  ASSERT_EQ(counted.exit_code, 0) << counted.out << counted.err;
  ASSERT_EQ(counted.err, "");
  ASSERT_EQ(read_file(clean.file("worktodo.txt")), "# queue of the fault test\n");
  const std::string clean_results = read_file(clean.file("results.txt"));
  for (const std::string& f : known_factors) ASSERT_NE(clean_results.find(f), std::string::npos) << clean_results;
  ASSERT_GT(operations, 50) << "the queue should touch its files often";

  const std::set<std::string> versions = complete_versions();
  const std::regex error_line("ERROR: cannot (open|write|flush|sync|rename|remove|close|lock) ([^ ]+): (" +
                              std::string(std::strerror(ENOSPC)) + "|" + std::strerror(EIO) + ")\n");
  const std::regex record(
      "(M[0-9]+ has a factor: [0-9]+ \\[TF:[0-9]+:[0-9]+\\*?:korvix 0\\.12-Win [a-z0-9_]+\\]|"
      "found [0-9]+ factors? for M[0-9]+ from 2\\^[ 0-9]+ to 2\\^[ 0-9]+( \\(partially tested\\))? "
      "\\[korvix 0\\.12-Win [a-z0-9_]+\\]|"
      "no factor for M[0-9]+ from 2\\^[0-9]+ to 2\\^[0-9]+ \\[korvix 0\\.12-Win [a-z0-9_]+\\])");
  std::set<std::string> failed_ops;
  for (long n = 1; n <= operations; n++) {
    SCOPED_TRACE("failing operation " + std::to_string(n) + " of " + std::to_string(operations));
    temp_dir dir;
    prepare(dir.path());
    io_fault_arm(n);
    const run faulty = run_queue(dir.path());
    io_fault_arm(0);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(faulty.err, m, error_line)) << faulty.err << faulty.out;
    failed_ops.insert(m[1].str() + " " + m[2].str());
    EXPECT_TRUE(faulty.exit_code == 0 || faulty.exit_code == 1) << faulty.exit_code;
    const std::string work = read_file(dir.file("worktodo.txt"));
    EXPECT_EQ(versions.count(work), 1u) << "not a complete version:\n" << work;
    EXPECT_FALSE(file_exists(dir.file("__worktodo__.tmp")));

    // The kept checkpoints and work lines finish the queue.
    const run resumed = run_queue(dir.path());
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), "# queue of the fault test\n");
    EXPECT_FALSE(file_exists(dir.file("worktodo.add")));
    const std::string results = read_file(dir.file("results.txt"));
    for (const std::string& f : known_factors) EXPECT_NE(results.find(" " + f + " "), std::string::npos) << results;
    for (const std::string& l : e2e::lines_of(results)) EXPECT_TRUE(std::regex_match(l, record)) << "\"" << l << "\"";
  }
  // The failures met every kind of file korvix writes.
  std::string seen;
  for (const std::string& op : failed_ops) seen += op + "\n";
  for (const char* name : {"worktodo.txt", "worktodo.add", "__worktodo__.tmp", "results.txt", "M1000033.ckp.write",
                           "worktodo.txt.lck", "results.txt.lck"})
    EXPECT_NE(seen.find(std::string(" ") + name + "\n"), std::string::npos) << name << " never failed:\n" << seen;
}

}  // namespace
