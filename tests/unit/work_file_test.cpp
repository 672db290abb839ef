#include "files/work_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/test_util.hpp"

using namespace testutil;

namespace {

const std::string good = "Factor=1000003,60,61";

struct next_result {
  int rc;
  uint32_t exp;
  int32_t bit_min, bit_max;
  std::string id;
  std::string out;
};

next_result next_of(const std::string& dir, const std::string& content) {
  scoped_cwd cwd(dir);
  write_file("worktodo.txt", content);
  next_result r{};
  capture_output cap;
  char id[work_line_limit];
  std::fill(id, id + sizeof id, '#');
  r.rc = get_next_assignment("worktodo.txt", &r.exp, &r.bit_min, &r.bit_max, id);
  if (r.rc == 0) r.id = id;
  r.out = cap.out();
  return r;
}

std::string ignoring(int line, const std::string& reason) {
  return "WARNING: ignoring line " + std::to_string(line) + " in \"worktodo.txt\"! Reason: " + reason + "\n";
}

}  // namespace

TEST(WorkFile, ValidAssignmentChecksInOrder) {
  struct row {
    uint32_t exp;
    int32_t lo, hi;
    const char* warning;  // nullptr: accepted
  } rows[] = {
      {1000003, 60, 61, nullptr},
      {999983, 0, 200, "WARNING: exponents < 1000000 are not supported!\n"},
      {1000001, 60, 61, "WARNING: exponent is not prime!\n"},
      {4292870399u, 60, 61, "WARNING: exponent is not prime!\n"},  // 65519 * 65521
      {4294967291u, 60, 61, nullptr},                              // largest 32-bit prime
      {1000003, 0, 61, "WARNING: bit_min < 1 doesn't make sense!\n"},
      {1000003, 95, 96, "WARNING: bit_min > 94 is not supported!\n"},
      {1000003, 70, 70, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
      {1000003, 70, 96, "WARNING: bit_max > 95 is not supported!\n"},
      {1000003, 1, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
      {1000003, 1, 84, nullptr},
      // The limit is the single-precision 63.9: 63.9000000019 passes, 63.9000015289 does not.
      {1150807991u, 60, 95, nullptr},
      {1150806773u, 60, 95, "WARNING: k_max > 2^63.9 is not supported!\n"},
  };
  for (const row& r : rows) {
    capture_output cap;
    int ok = valid_assignment(r.exp, r.lo, r.hi);
    std::string out = cap.out();
    SCOPED_TRACE(std::to_string(r.exp) + " " + std::to_string(r.lo) + " " + std::to_string(r.hi));
    if (r.warning == nullptr) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(out, std::string(r.warning) + "         Ignoring TF M" + std::to_string(r.exp) + " from 2^" +
                         std::to_string(r.lo) + " to 2^" + std::to_string(r.hi) + "!\n");
    }
  }
}

TEST(WorkFile, AcceptedLines) {
  temp_dir dir;
  const std::string ident99 = std::string(99 - good.size() - 1, 'i');
  struct row {
    std::string content;
    uint32_t exp;
    int32_t lo, hi;
    std::string id;  // the identifier handed on with the assignment
  } rows[] = {
      {good + "\n", 1000003, 60, 61, ""},
      {"factor=1000003,60,61\n", 1000003, 60, 61, ""},
      {"fAcToR=1000033,64,65\n", 1000033, 64, 65, ""},
      {"Factor=N/A,1000003,60,61\n", 1000003, 60, 61, "N/A"},
      {"Factor=,1000003,60,61\n", 1000003, 60, 61, ""},
      {"Factor=" + ident99 + ",1000003,60,61\n", 1000003, 60, 61, ident99},  // 99 characters
      {"factor=a\"b\\c\td=,1000003,60,61\r\n", 1000003, 60, 61, "a\"b\\c\td="},
      {good + "\r\n", 1000003, 60, 61, ""},
      {good, 1000003, 60, 61, ""},  // no line end at all
      {"Factor=4294967291,60,61\n", 4294967291u, 60, 61, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    next_result n = next_of(dir.path(), r.content);
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.out, "");
    EXPECT_EQ(n.exp, r.exp);
    EXPECT_EQ(n.bit_min, r.lo);
    EXPECT_EQ(n.bit_max, r.hi);
    EXPECT_EQ(n.id, r.id);
  }
}

TEST(WorkFile, RejectedLinesGiveTheirReasonAndTheNextLineIsUsed) {
  temp_dir dir;
  const char* too_long = "line is too long";
  const char* not_factor = "doesn't begin with Factor=";
  const char* format = "invalid format";
  const char* data = "invalid data";
  struct row {
    std::string line;
    const char* reason;
  } rows[] = {
      {"Factor=" + std::string(93, '1'), too_long},  // 100 characters
      {"", not_factor},
      {"# Factor=1000003,60,61", not_factor},
      {" Factor=1000003,60,61", not_factor},
      {"Test=1000003,60,61", not_factor},
      {"Factor", not_factor},
      {"Factor=a,b,1000003,60,61", format},
      {"Factor=1000003,60", format},
      {"Factor=1000003,,61", format},
      {"Factor=1000003,60,", format},
      {"Factor=1000003;60,61,62", format},
      {"Factor=N/A,1000003;60,61", format},
      {"Factor=1000003, 60,61", data},
      {"Factor= 1000003,60,61", data},
      {"Factor=01000003,60,61", data},
      {"Factor=+1000003,60,61", data},
      {"Factor=1000003,60,61 ", data},
      {"Factor=1000003,60,61x", data},
      {"Factor=1000003,60,061", data},
      {"Factor=4294967296,60,61", data},  // wraps to 0
      {"Factor=1000003,4294967356,61", data},
      {std::string("Factor=1000003,60,61\0", 21), data},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    next_result n = next_of(dir.path(), r.line + "\n" + good + "\n");
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.out, ignoring(1, r.reason));
    EXPECT_EQ(n.exp, 1000003u);
    EXPECT_EQ(n.id, "") << "the identifier is the accepted line's";
  }
}

TEST(WorkFile, ValidFormatWithBadValuesIsIgnoredByValidAssignmentOnly) {
  temp_dir dir;
  next_result n = next_of(dir.path(), "Factor=1000003,-5,61\nFactor=999983,60,61\n");
  EXPECT_EQ(n.rc, 2);
  EXPECT_EQ(n.out,
            "WARNING: bit_min < 1 doesn't make sense!\n         Ignoring TF M1000003 from 2^-5 to 2^61!\n"
            "WARNING: exponents < 1000000 are not supported!\n         Ignoring TF M999983 from 2^60 to 2^61!\n");
}

TEST(WorkFile, FirstValidLineWinsAndEarlierBadLinesWarnEveryTime) {
  temp_dir dir;
  const std::string content = "junk\nFactor=1000033,64,65\nmore junk\n" + good + "\n";
  for (int call = 0; call < 2; call++) {
    next_result n = next_of(dir.path(), content);
    EXPECT_EQ(n.rc, 0);
    EXPECT_EQ(n.exp, 1000033u);
    EXPECT_EQ(n.out, ignoring(1, "doesn't begin with Factor="));
  }
}

TEST(WorkFile, OverLongLinesAreSkippedToTheirOwnLineEnd) {
  temp_dir dir;
  // Continuations that end exactly where a 100-character piece would, and just beside it.
  for (size_t len : {100u, 101u, 199u, 200u, 201u, 300u}) {
    for (const char* end : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::to_string(len) + (end[1] ? " CRLF" : " LF"));
      std::string big = "Factor=1000033,64,65" + std::string(len - 20, ' ');
      next_result n = next_of(dir.path(), big + end + big + end + "x" + end + good + end);
      EXPECT_EQ(n.rc, 0);
      EXPECT_EQ(n.exp, 1000003u);
      EXPECT_EQ(n.out, ignoring(1, "line is too long") + ignoring(2, "line is too long") +
                           ignoring(3, "doesn't begin with Factor="));
    }
  }
  // 99 characters and a CR LF line end are an ordinary line.
  next_result n = next_of(dir.path(), "Factor=" + std::string(92, 'x') + "\r\n" + good + "\n");
  EXPECT_EQ(n.out, ignoring(1, "invalid format"));
}

TEST(WorkFile, MissingOrEmptyFile) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  uint32_t e;
  int32_t lo, hi;
  EXPECT_EQ(get_next_assignment("worktodo.txt", &e, &lo, &hi), 1);
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  write_file("worktodo.txt", "");
  EXPECT_EQ(get_next_assignment("worktodo.txt", &e, &lo, &hi), 2);
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
}

namespace {

const std::string long_line_lf = std::string(100, 'L');
const std::string long_line_crlf = std::string(200, 'M');
const std::string long_last = std::string(150, 'N');

// A work file with every kind of line the rewrite treats differently.
const std::string fixture =
    "# my work\n"
    "\n"
    "factor=N/A,1000003,60,65\r\n" +
    long_line_lf + "\n" + "Factor=1000033,60,61\n" + "x\n" + "\r\n" + "ab\n" + long_line_crlf + "\r\n" +
    "FACTOR=1000003,60,65\n" + "Factor=1000003,60,65 \n" + long_last;

struct rewrite_result {
  int rc;
  std::string content;
};

rewrite_result rewrite(const std::string& dir, uint32_t exp, int32_t lo, int32_t hi, int32_t new_lo) {
  scoped_cwd cwd(dir);
  write_file("worktodo.txt", fixture);
  rewrite_result r;
  r.rc = clear_assignment("worktodo.txt", exp, lo, hi, new_lo);
  r.content = read_file("worktodo.txt");
  EXPECT_FALSE(file_exists("__worktodo__.tmp"));
  EXPECT_FALSE(file_exists("__worktodo__.tmp.lck"));
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  return r;
}

}  // namespace

TEST(WorkFile, ModifyKeepsPrefixesAndRewritesEveryMatch) {
  temp_dir dir;
  rewrite_result r = rewrite(dir.path(), 1000003, 60, 65, 61);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.content,
            "# my work\n"
            "factor=N/A,1000003,61,65\n" +
                long_line_lf + "\n" + "Factor=1000033,60,61\n" + "ab\n" + long_line_crlf + "\n" +
                "FACTOR=1000003,61,65\n" + "Factor=1000003,60,65 \n" + long_last + "\n");
}

TEST(WorkFile, ClearRemovesEveryMatch) {
  temp_dir dir;
  for (int32_t new_lo : {0, -1}) {
    rewrite_result r = rewrite(dir.path(), 1000003, 60, 65, new_lo);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.content, "# my work\n" + long_line_lf + "\n" + "Factor=1000033,60,61\n" + "ab\n" + long_line_crlf +
                             "\n" + "Factor=1000003,60,65 \n" + long_last + "\n");
  }
}

TEST(WorkFile, ClearOfAnAbsentAssignmentStillRewrites) {
  temp_dir dir;
  rewrite_result r = rewrite(dir.path(), 1000003, 60, 66, 0);
  EXPECT_EQ(r.rc, 5);
  EXPECT_EQ(r.content,
            "# my work\n"
            "factor=N/A,1000003,60,65\n" +
                long_line_lf + "\n" + "Factor=1000033,60,61\n" + "ab\n" + long_line_crlf + "\n" +
                "FACTOR=1000003,60,65\n" + "Factor=1000003,60,65 \n" + long_last + "\n");
}

// A line whose text ends in carriage returns keeps all of them through any
// number of rewrites: with one lost per rewrite, "…,65\r\r" (invalid data)
// became the assignment 1000033,64,65 after two, and a cleared assignment came back.
TEST(WorkFile, LinesEndingInCarriageReturnsSurviveRewrites) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const std::string kept = "factor=,1000033,64,65\r\r\r\n" + std::string(99, 'L') + "\r\r\n" + std::string(99, 'M') +
                           "\r\r\r\n" + std::string(150, 'N') + "\r\r\n";
  write_file("worktodo.txt", kept + "Factor=1000003,60,61\n");
  capture_output cap;
  EXPECT_EQ(modify_assignment("worktodo.txt", 1000003, 60, 61, 60), 0);
  EXPECT_EQ(modify_assignment("worktodo.txt", 1000003, 60, 61, 60), 0);
  EXPECT_EQ(clear_assignment("worktodo.txt", 1000003, 60, 61, 0), 0);
  EXPECT_EQ(read_file("worktodo.txt"), kept);
  uint32_t e = 0;
  int32_t lo = 0, hi = 0;
  EXPECT_EQ(get_next_assignment("worktodo.txt", &e, &lo, &hi), 2);
}

TEST(WorkFile, RewriteFailuresLeaveTheWorkFileAlone) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  EXPECT_EQ(clear_assignment("worktodo.txt", 1000003, 60, 61, 0), 3);
  EXPECT_FALSE(file_exists("worktodo.txt"));

  write_file("worktodo.txt", good + "\n");
  ASSERT_EQ(mkdir("__worktodo__.tmp", 0700), 0);  // the temporary file cannot be created
  EXPECT_EQ(clear_assignment("worktodo.txt", 1000003, 60, 61, 0), 4);
  EXPECT_EQ(read_file("worktodo.txt"), good + "\n");
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  EXPECT_FALSE(file_exists("__worktodo__.tmp.lck"));
}

TEST(WorkFile, FailedRenameIsReportedAndTheOldFileStays) {
  // The temporary file lives in the working directory: a work file on another
  // file system cannot be replaced by rename.
  temp_dir dir;
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system";
  std::string other = "/dev/shm/korvix_work_" + std::to_string(getpid()) + ".txt";
  write_file(other, good + "\n");
  scoped_cwd cwd(dir.path());
  EXPECT_EQ(clear_assignment(other.c_str(), 1000003, 60, 61, 0), 6);
  EXPECT_EQ(read_file(other), good + "\n");
  EXPECT_FALSE(file_exists(other + ".lck"));
  remove(other.c_str());
}
