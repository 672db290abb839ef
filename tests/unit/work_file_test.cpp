#include "files/work_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

const std::string good = "Factor=1000003,60,61";

struct next_result {
  bool found;  // an assignment was read
  uint64_t exp;
  int32_t bit_min, bit_max;
  std::string id;
  std::string out;
};

next_result next_of(const std::string& dir, const std::string& content) {
  scoped_cwd cwd(dir);
  write_file("worktodo.txt", content);
  next_result r{};
  capture_output cap;
  assignment a;
  const work_result got = get_next_assignment(locks, "worktodo.txt", &a);
  EXPECT_EQ(got.status, outcome::done);
  r.found = got.found;
  if (r.found) {
    r.exp = a.exponent;
    r.bit_min = a.bit_min;
    r.bit_max = a.bit_max;
    r.id = a.id;
  }
  r.out = cap.out();
  return r;
}

std::string ignoring(int line, const std::string& reason) {
  return "WARNING: ignoring line " + std::to_string(line) + " in \"worktodo.txt\"! Reason: " + reason + "\n";
}

}  // namespace

namespace {

const std::string long_line_lf = std::string(100, 'L');
const std::string long_line_crlf = std::string(200, 'M');
const std::string long_last = std::string(150, 'N');

// The line of exponent, bit levels and (unless null) identifier.
assignment line_of(uint32_t exp, int32_t lo, int32_t hi, const char* id = nullptr) {
  assignment a;
  a.exponent = exp;
  a.bit_min = lo;
  a.bit_max = hi;
  a.has_id = id != nullptr;
  if (id) a.id = id;
  return a;
}

// A work file with every kind of line the rewrite treats differently, and
// lines of one range in every form: with the identifiers N/A (twice, in two
// letter cases of "Factor=") and N/B, with an empty one, and without one.
const std::string fixture =
    "# my work\n"
    "\n"
    "factor=N/A,1000003,60,65\r\n" +
    long_line_lf + "\n" + "Factor=1000033,60,61\n" + "x\n" + "\r\n" + "ab\n" + long_line_crlf + "\r\n" +
    "FACTOR=1000003,60,65\n" + "Factor=1000003,60,65 \n" + "Factor=N/B,1000003,60,65\n" + "Factor=,1000003,60,65\n" +
    "Factor=N/A,1000003,60,65\n" + long_last;

// The fixture's lines as every rewrite leaves them: blank and one-character
// lines gone, each line with the line end it had (the last gains a line feed);
// crlf_lines are those ended by a carriage return and a line feed.
const std::vector<std::string> rewritten = {"# my work",
                                            "factor=N/A,1000003,60,65",
                                            long_line_lf,
                                            "Factor=1000033,60,61",
                                            "ab",
                                            long_line_crlf,
                                            "FACTOR=1000003,60,65",
                                            "Factor=1000003,60,65 ",
                                            "Factor=N/B,1000003,60,65",
                                            "Factor=,1000003,60,65",
                                            "Factor=N/A,1000003,60,65",
                                            long_last};
const std::set<size_t> crlf_lines = {1, 5};

struct rewrite_result {
  bool found;  // the worked line was there
  std::string content;
};

rewrite_result rewrite(const std::string& dir, const assignment& a, int32_t new_lo,
                       const std::string& content = fixture) {
  scoped_cwd cwd(dir);
  write_file("worktodo.txt", content);
  rewrite_result r;
  const work_result done = clear_assignment(locks, "worktodo.txt", a, new_lo);
  EXPECT_EQ(done.status, outcome::done);
  r.found = done.found;
  r.content = read_file("worktodo.txt");
  EXPECT_FALSE(file_exists("__worktodo__.tmp"));
  EXPECT_FALSE(file_exists("__worktodo__.tmp.lck"));
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  return r;
}

}  // namespace

TEST(WorkFile, ValidAssignmentChecksInOrder) {
  struct row {
    uint64_t exp;
    int32_t lo, hi;
    const char* warning;  // nullptr: accepted
  } rows[] = {
      {1000003, 60, 61, nullptr},
      {99991, 0, 200, "WARNING: exponents < 100000 are not supported!\n"},
      {100003, 60, 61, nullptr},
      {999983, 60, 61, nullptr},
      {1000001, 60, 61, "WARNING: exponent is not prime!\n"},
      {4292870399u, 60, 61, "WARNING: exponent is not prime!\n"},    // 65519 * 65521
      {4294967291u, 60, 61, nullptr},                                // largest 32-bit prime
      {4294967311ull, 60, 61, nullptr},                              // smallest prime above 2^32
      {4294967297ull, 60, 61, "WARNING: exponent is not prime!\n"},  // 641 * 6700417
      {18446744073709551557ull, 70, 92, nullptr},                    // largest 64-bit prime
      {18446744073709551615ull, 70, 92, "WARNING: exponent is not prime!\n"},
      // ranges that start below 2p + 1 are valid
      {18446744073709551557ull, 1, 66, nullptr},
      {4294967311ull, 1, 92, nullptr},
      {1000003, 0, 61, "WARNING: bit_min < 1 doesn't make sense!\n"},
      {1000003, 92, 93, "WARNING: bit_min > 91 is not supported!\n"},
      {1000003, 91, 92, "WARNING: k_max > 2^63.9 is not supported!\n"},
      {1000003, 70, 70, "WARNING: bit_min >= bit_max doesn't make sense!\n"},
      {1000003, 70, 93, "WARNING: bit_max > 92 is not supported!\n"},
      {18446744073709551557ull, 91, 92, nullptr},  // the highest level a kernel covers
      {18446744073709551557ull, 94, 95, "WARNING: bit_min > 91 is not supported!\n"},
      {1000003, 1, 85, "WARNING: k_max > 2^63.9 is not supported!\n"},
      {1000003, 1, 84, nullptr},
      // The limit is the single-precision 63.9: 63.9000014650 passes, 63.9000015853 does not.
      {143850853u, 60, 92, nullptr},
      {143850841u, 60, 92, "WARNING: k_max > 2^63.9 is not supported!\n"},
  };
  for (const row& r : rows) {
    capture_output cap;
    assignment a;
    a.exponent = r.exp;
    a.bit_min = r.lo;
    a.bit_max = r.hi;
    int ok = valid_assignment(a);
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
    uint64_t exp;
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
      {"Factor=4294967311,60,61\n", 4294967311ull, 60, 61, ""},
      {"Factor=N/A,18446744073709551557,1,70\n", 18446744073709551557ull, 1, 70, "N/A"},
      {"Factor=100003,60,61\n", 100003, 60, 61, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    next_result n = next_of(dir.path(), r.content);
    EXPECT_TRUE(n.found);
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
      {"Factor=1000003, 60,61", "white space in bit_min"},
      {"Factor= 1000003,60,61", "white space in the exponent"},
      {"Factor=01000003,60,61", "leading zero in the exponent"},
      {"Factor=+1000003,60,61", "plus sign in the exponent"},
      {"Factor=1000003,60,61 ", "white space in bit_max"},
      {"Factor=1000003,60,61x", "text after bit_max"},
      {"Factor=1000003,60,061", "leading zero in bit_max"},
      {"Factor=18446744073709551616,60,61", "exponent above 2^64 - 1"},
      {"Factor=99999999999999999999,60,61", "exponent above 2^64 - 1"},
      {"Factor=018446744073709551557,60,61", "leading zero in the exponent"},
      {"Factor=000000000004294967311,60,61", "leading zero in the exponent"},
      {"Factor=-18446744073709551557,60,61", "minus sign in the exponent"},
      {"Factor=+4294967311,60,61", "plus sign in the exponent"},
      {"Factor=1000003,4294967356,61", "bit_min out of range"},
      {"Factor=1000003,60,-2147483649", "bit_max out of range"},
      {"Factor=1000003,-0,61", data},
      {std::string("Factor=1000003,60,61\0", 21), "text after bit_max"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    next_result n = next_of(dir.path(), r.line + "\n" + good + "\n");
    EXPECT_TRUE(n.found);
    EXPECT_EQ(n.out, ignoring(1, r.reason));
    EXPECT_EQ(n.exp, 1000003u);
    EXPECT_EQ(n.id, "") << "the identifier is the accepted line's";
  }
}

// Values that the line format allows but an assignment does not are named
// with their line like every other rejection.
TEST(WorkFile, BadValuesNameTheirLine) {
  temp_dir dir;
  next_result n = next_of(dir.path(), "Factor=1000003,-5,61\n# note\nFactor=99991,60,61\nFactor=N/A,1000001,60,61\n");
  EXPECT_FALSE(n.found);
  EXPECT_EQ(n.out,
            ignoring(1, "bit_min < 1 doesn't make sense!") + "         Ignoring TF M1000003 from 2^-5 to 2^61!\n" +
                ignoring(2, "doesn't begin with Factor=") + ignoring(3, "exponents < 100000 are not supported!") +
                "         Ignoring TF M99991 from 2^60 to 2^61!\n" + ignoring(4, "exponent is not prime!") +
                "         Ignoring TF M1000001 from 2^60 to 2^61!\n");
}

// Editors write a UTF-8 byte order mark before the first line; it is no part
// of the line (nor of its length), and what only looks like its start is kept.
TEST(WorkFile, ByteOrderMarkBeforeTheFirstLineIsSkipped) {
  temp_dir dir;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string line99 = "Factor=" + std::string(99 - good.size() - 1, 'i') + "," + good.substr(7);
  struct row {
    std::string content;
    bool found;
    std::string out;
  } rows[] = {
      {bom + good + "\n", true, ""},
      {bom + line99 + "\r\n", true, ""},
      {bom + "junk\n" + good + "\n", true, ignoring(1, "doesn't begin with Factor=")},
      {bom, false, ""},
      {"\xEF\xBB" + good + "\n", false, ignoring(1, "doesn't begin with Factor=")},
      {"ab", false, ignoring(1, "doesn't begin with Factor=")},  // shorter than a mark
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content);
    next_result n = next_of(dir.path(), r.content);
    EXPECT_EQ(n.found, r.found);
    EXPECT_EQ(n.out, r.out);
    if (r.found) {
      EXPECT_EQ(n.exp, 1000003u);
    }
  }
  // The rewrite finds the first line behind the mark, and leaves the mark out.
  rewrite_result cleared = rewrite(dir.path(), line_of(1000003, 60, 61), 0, bom + good + "\n# next\n");
  EXPECT_TRUE(cleared.found);
  EXPECT_EQ(cleared.content, "# next\n");
  rewrite_result kept = rewrite(dir.path(), line_of(1000003, 60, 61), 0, bom + "# mine\n" + good + "\n");
  EXPECT_EQ(kept.content, "# mine\n");
}

// With the run's memory of reported lines, a rejected line warns at the first
// fetch only; a line whose text or number changed is a new line and warns once.
TEST(WorkFile, RejectedLinesWarnOncePerRun) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  rejected_lines reported;
  assignment a;
  auto fetch = [&](const std::string& content) {
    write_file("worktodo.txt", content);
    capture_output cap;
    EXPECT_TRUE(get_next_assignment(locks, "worktodo.txt", &a, &reported).found);
    return cap.out();
  };
  const std::string not_prime = "Factor=1000001,60,61\n";
  const std::string not_prime_warning =
      ignoring(2, "exponent is not prime!") + "         Ignoring TF M1000001 from 2^60 to 2^61!\n";
  EXPECT_EQ(fetch("junk\n" + not_prime + good + "\n"), ignoring(1, "doesn't begin with Factor=") + not_prime_warning);
  EXPECT_EQ(fetch("junk\n" + not_prime + good + "\n"), "");
  EXPECT_EQ(fetch("junk\n" + not_prime + "junk\n" + good + "\n"), ignoring(3, "doesn't begin with Factor="));
  EXPECT_EQ(fetch("junk 2\n" + not_prime + good + "\n"), ignoring(1, "doesn't begin with Factor="));
  EXPECT_EQ(fetch(not_prime + good + "\n"),
            ignoring(1, "exponent is not prime!") + "         Ignoring TF M1000001 from 2^60 to 2^61!\n");
}

// A file of more bad lines than the memory holds: the first ones are reported
// once, then one warning says that the rest go unreported, and nothing repeats.
TEST(WorkFile, ReportsOfAHugeFileOfBadLinesAreBounded) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const int lines = static_cast<int>(rejected_lines::capacity) + 50;
  std::string content;
  for (int i = 0; i < lines; i++) content += "#\n";
  write_file("worktodo.txt", content + good + "\n");
  rejected_lines reported;
  assignment a;
  std::string first, second;
  {
    capture_output cap;
    EXPECT_TRUE(get_next_assignment(locks, "worktodo.txt", &a, &reported).found);
    first = cap.out();
  }
  {
    capture_output cap;
    EXPECT_TRUE(get_next_assignment(locks, "worktodo.txt", &a, &reported).found);
    second = cap.out();
  }
  EXPECT_EQ(count_of(first, "WARNING: ignoring line "), static_cast<int>(rejected_lines::capacity));
  EXPECT_NE(first.find(ignoring(static_cast<int>(rejected_lines::capacity), "doesn't begin with Factor=")),
            std::string::npos);
  EXPECT_EQ(first.find(ignoring(static_cast<int>(rejected_lines::capacity) + 1, "doesn't begin with Factor=")),
            std::string::npos);
  EXPECT_EQ(count_of(first,
                     "WARNING: more than 10000 lines of \"worktodo.txt\" are ignored; further ones are "
                     "ignored without a warning\n"),
            1);
  EXPECT_EQ(second, "");
}

TEST(WorkFile, FirstValidLineWinsAndEarlierBadLinesWarnEveryTime) {
  temp_dir dir;
  const std::string content = "junk\nFactor=1000033,64,65\nmore junk\n" + good + "\n";
  for (int call = 0; call < 2; call++) {
    next_result n = next_of(dir.path(), content);
    EXPECT_TRUE(n.found);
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
      EXPECT_TRUE(n.found);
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
  assignment a;
  {
    capture_output cap;
    EXPECT_EQ(get_next_assignment(locks, "worktodo.txt", &a).status, outcome::failed);
    EXPECT_EQ(cap.out(),
              "No work file \"worktodo.txt\": put assignments in it, one a line, like Factor=N/A,66362159,62,63\n");
  }
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
  write_file("worktodo.txt", "");
  const work_result empty = get_next_assignment(locks, "worktodo.txt", &a);
  EXPECT_EQ(empty.status, outcome::done);
  EXPECT_FALSE(empty.found);
  EXPECT_FALSE(file_exists("worktodo.txt.lck"));
}

// Any assignment line counts, not just the first; bad lines and the
// 32-bit top (2^32 - 1) do not, and nothing is printed.
TEST(WorkFile, WideExponentAnywhereInTheFile) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  EXPECT_FALSE(work_file_has_wide_exponent("worktodo.txt"));
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {good + "\n", false},
      {"Factor=4294967291,70,71\n", false},
      {good + "\nFactor=4294967311,70,71\n", true},
      {"\xEF\xBB\xBF"
       "Factor=N/A,4294967311,70,71\r\n",
       true},
      {"Factor=4294967311,70\n" + good + "\n", false},
      {"Factor=4294967311,70,71" + std::string(100, ' ') + "\n" + good + "\n", false},
      {good + "\n" + "Factor=18446744073709551557,70,71", true},
  };
  for (const auto& [content, wide] : cases) {
    write_file("worktodo.txt", content);
    capture_output cap;
    EXPECT_EQ(work_file_has_wide_exponent("worktodo.txt"), wide) << content;
    EXPECT_EQ(cap.out(), "");
  }
}

// Only the worked line and its exact duplicates are rewritten or go; the same
// range under another identifier, or none, is other work and stays as it is.
TEST(WorkFile, RewriteTouchesOnlyTheWorkedLineAndItsExactDuplicates) {
  temp_dir dir;
  struct row {
    assignment line;
    int32_t new_lo;
    bool found;                             // the worked line was there
    std::map<size_t, std::string> changed;  // index in `rewritten` -> new text ("" removes it)
  } rows[] = {
      {line_of(1000003, 60, 65, "N/A"), 61, true, {{1, "factor=N/A,1000003,61,65"}, {10, "Factor=N/A,1000003,61,65"}}},
      {line_of(1000003, 60, 65, "N/A"), 0, true, {{1, ""}, {10, ""}}},
      {line_of(1000003, 60, 65, "N/A"), -1, true, {{1, ""}, {10, ""}}},
      {line_of(1000003, 60, 65), 0, true, {{6, ""}}},
      {line_of(1000003, 60, 65), 62, true, {{6, "FACTOR=1000003,62,65"}}},
      {line_of(1000003, 60, 65, ""), 0, true, {{9, ""}}},
      {line_of(1000003, 60, 65, "N/B"), 0, true, {{8, ""}}},
      {line_of(1000003, 60, 65, "n/a"), 0, false, {}},  // the identifier is compared exactly
      {line_of(1000003, 60, 66, "N/A"), 0, false, {}},
      {line_of(1000033, 60, 61), 0, true, {{3, ""}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE((r.line.has_id ? "id \"" + r.line.id + "\"" : std::string("no id")) + " bit_max " +
                 std::to_string(r.line.bit_max) + " new bit_min " + std::to_string(r.new_lo));
    std::string expected;
    for (size_t i = 0; i < rewritten.size(); i++) {
      auto c = r.changed.find(i);
      const char* end = crlf_lines.count(i) != 0 ? "\r\n" : "\n";
      if (c == r.changed.end())
        expected += rewritten[i] + end;
      else if (!c->second.empty())
        expected += c->second + end;
    }
    rewrite_result got = rewrite(dir.path(), r.line, r.new_lo);
    EXPECT_EQ(got.found, r.found);
    EXPECT_EQ(got.content, expected);
  }
}

// What the reader hands on identifies the line for the rewrite, so the next
// fetch gives the next line of the same range, not the cleared one again.
TEST(WorkFile, FetchedLinesClearOneAfterAnother) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  write_file("worktodo.txt",
             "Factor=A,1000003,60,61\nfactor=B,1000003,60,61\nFactor=1000003,60,61\nFactor=A,1000003,60,61\n");
  std::vector<std::string> ids;
  assignment a;
  capture_output cap;
  for (int guard = 0; guard < 5 && get_next_assignment(locks, "worktodo.txt", &a).found; guard++) {
    ids.push_back(a.has_id ? a.id : "(none)");
    ASSERT_TRUE(modify_assignment(locks, "worktodo.txt", a, 60).found);  // a stage in place keeps the identifier
    ASSERT_TRUE(clear_assignment(locks, "worktodo.txt", a, 0).found);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "(none)"}));
  EXPECT_EQ(read_file("worktodo.txt"), "");
  EXPECT_EQ(cap.out(), "");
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
  const assignment a = line_of(1000003, 60, 61);
  EXPECT_TRUE(modify_assignment(locks, "worktodo.txt", a, 60).found);
  EXPECT_TRUE(modify_assignment(locks, "worktodo.txt", a, 60).found);
  EXPECT_TRUE(clear_assignment(locks, "worktodo.txt", a, 0).found);
  EXPECT_EQ(read_file("worktodo.txt"), kept);
  assignment left;
  EXPECT_FALSE(get_next_assignment(locks, "worktodo.txt", &left).found);
}

TEST(WorkFile, RewriteFailuresLeaveTheWorkFileAlone) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  capture_output cap;
  EXPECT_EQ(clear_assignment(locks, "worktodo.txt", line_of(1000003, 60, 61), 0).status, outcome::failed);
  EXPECT_FALSE(file_exists("worktodo.txt"));

  write_file("worktodo.txt", good + "\n");
  ASSERT_EQ(mkdir("__worktodo__.tmp", 0700), 0);  // the temporary file cannot be created
  EXPECT_EQ(clear_assignment(locks, "worktodo.txt", line_of(1000003, 60, 61), 0).status, outcome::failed);
  // each said once, where it was seen
  EXPECT_EQ(cap.out(),
            "ERROR: clear_assignment() / modify_assignment(): can't open \"worktodo.txt\"\n"
            "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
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
  capture_output cap;
  EXPECT_EQ(clear_assignment(locks, other.c_str(), line_of(1000003, 60, 61), 0).status, outcome::failed);
  EXPECT_EQ(cap.out(), "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
  EXPECT_EQ(read_file(other), good + "\n");
  EXPECT_FALSE(file_exists(other + ".lck"));
  remove(other.c_str());
}

// A line the run has set aside (no kernel could run it) is passed over with
// its exact copies, silently, and stays in the file; other lines of the same
// range are other work.
TEST(WorkFile, SetAsideLinesArePassedOver) {
  temp_dir dir;
  scoped_cwd cwd(dir.path());
  const std::string content =
      "Factor=N/A,1000003,60,61\nfactor=N/A,1000003,60,61\nFactor=1000003,60,61\nFactor=1000033,60,61\n";
  write_file("worktodo.txt", content);
  rejected_lines run;
  run.set_aside(line_of(1000003, 60, 61, "N/A"));
  capture_output cap;
  assignment a;
  ASSERT_TRUE(get_next_assignment(locks, "worktodo.txt", &a, &run).found);
  EXPECT_FALSE(a.has_id);
  EXPECT_EQ(a.exponent, 1000003u);
  run.set_aside(a);
  ASSERT_TRUE(get_next_assignment(locks, "worktodo.txt", &a, &run).found);
  EXPECT_EQ(a.exponent, 1000033u);
  run.set_aside(a);
  EXPECT_FALSE(get_next_assignment(locks, "worktodo.txt", &a, &run).found);
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(read_file("worktodo.txt"), content);
}
