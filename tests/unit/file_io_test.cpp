// Failing each file operation of a results record in turn: every failure is
// one line naming the file, the operation and the reason, and the record is
// either written whole or reported as not written.
#include "files/file_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "files/lock_file.hpp"
#include "files/results.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

long operations_of(void (*fn)()) {
  long before = io_operation_count();
  fn();
  return io_operation_count() - before;
}

}  // namespace

TEST(FileIo, EachFailingStepOfARecordIsReportedOnceAndNothingIsHalfWritten) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("results.txt", "");
  const long steps = operations_of([] { ASSERT_EQ(append_record(locks, "results.txt", "rec\n"), outcome::done); });
  ASSERT_GE(steps, 8) << "lock create, owner write, open, write, flush, sync, close, lock close, lock remove";

  const std::string nospace = std::strerror(ENOSPC), io_error = std::strerror(EIO);
  const std::regex line("ERROR: cannot (open|write|flush|sync|close|remove|lock) (results\\.txt(\\.lck)?): (" +
                        nospace + "|" + io_error + ")\n");
  std::set<std::string> ops_seen;
  for (long n = 1; n <= steps; n++) {
    SCOPED_TRACE("operation " + std::to_string(n));
    write_file("results.txt", "old\n");
    outcome r;
    std::string err;
    {
      capture_output cap;
      io_fault_arm(n);
      r = append_record(locks, "results.txt", "rec\n");
      io_fault_arm(0);
      err = cap.err();
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, line)) << err;
    ops_seen.insert(m[1].str() + " " + m[2].str());
    EXPECT_EQ(m[4].str() == io_error, m[1].str() == "sync") << err;
    const std::string content = read_file("results.txt");
    if (r == outcome::done) {
      EXPECT_EQ(content, "old\nrec\n");
      // Only the lock may fail with the record safe: without a lock file the record is still written.
      EXPECT_TRUE(m[1].str() == "lock" || m[2].str() == "results.txt.lck") << err;
    } else {
      EXPECT_EQ(r, outcome::failed);
      EXPECT_TRUE(content == "old\n" || content == "old\nrec\n") << content;
    }
    // A lock file left behind by a failed removal names this process: the
    // next record takes it over instead of waiting for itself.
    capture_output cap;
    EXPECT_EQ(append_record(locks, "results.txt", ""), outcome::done);
    const std::string next_err = cap.err();
    EXPECT_TRUE(next_err.empty() ||
                next_err == "removing stale lock file results.txt.lck of process " + std::to_string(getpid()) + "\n")
        << next_err;
    EXPECT_FALSE(file_exists("results.txt.lck"));
  }
  EXPECT_EQ(ops_seen.size(), static_cast<size_t>(steps)) << "each step is a different operation";
}
