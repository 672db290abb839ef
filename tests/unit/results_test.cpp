/*
 * Checks how factor words become decimal text and how a range's results reach the screen, the text
 * results file and the JSON file. The conversions are compared with fixed values and with GMP. For
 * the records, a fixture builds a run state, its settings and a range_records object; a test
 * changes settings or the class count, calls the report methods, and compares the captured output
 * and the files in the fixture's directory. Records are appended, so a test that loops removes the
 * file before each case. The last test carries factor texts from one range_records object to
 * another through a file kept beside the checkpoint.
 */
#include "files/results.hpp"

#include <gmp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernels.hpp"
#include "support/json_check.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

namespace {

// The bare kernel label. Factor records and the JSON line are expected to show it as it stands,
// while the text summaries end in korvix_cl_barrett79_4, in step with the vector_size of 4 set by
// the fixture.
const char* const kernel = "korvix_cl_barrett79";

// The stage a summary reports: its range, the k range it searched and its kernel label.
range searched(uint64_t p, int32_t lo, int32_t hi, uint64_t k_min, uint64_t k_max, const char* id = "") {
  range a;
  a.label = kernel;
  a.exponent = p;
  a.bit_min = lo;
  a.bit_max = hi;
  a.k_min = k_min;
  a.k_max = k_max;
  // The default empty id means the range has none. The pointer is dereferenced, so id must not be
  // null.
  a.has_id = *id != '\0';
  a.id = id;
  return a;
}

// The reference value: w1 is the most significant limb, and each step shifts by one limb and adds
// the next, giving w1 * 2^(2 * limb_bits) + w2 * 2^limb_bits + w3. Words 1, 0, 0 with 24-bit limbs
// give 2^48.
std::string gmp_decimal(uint32_t w1, uint32_t w2, uint32_t w3, int limb_bits) {
  mpz_t v;
  mpz_init_set_ui(v, w1);
  mpz_mul_2exp(v, v, limb_bits);
  mpz_add_ui(v, v, w2);
  mpz_mul_2exp(v, v, limb_bits);
  mpz_add_ui(v, v, w3);
  // Given a null buffer, GMP allocates the string itself, with malloc by default, so it is copied
  // and then released with free.
  char* s = mpz_get_str(nullptr, 10, v);
  std::string text = s;
  free(s);
  mpz_clear(v);
  return text;
}

// Runs the conversion that belongs to the limb size, which must be 24, 30 or 32; another value
// calls none of them and leaves the buffer without a terminator.
std::string decimal(int limb_bits, uint32_t w1, uint32_t w2, uint32_t w3) {
  char out[40];
  // Filled with a visible character so that a conversion which forgets its terminator is not
  // helped by zeros already in the buffer.
  memset(out, '#', sizeof out);
  if (limb_bits == 24) factor_to_decimal24(w1, w2, w3, out);
  if (limb_bits == 30) factor_to_decimal30(w1, w2, w3, out);
  if (limb_bits == 32) factor_to_decimal32(w1, w2, w3, out);
  // 29 digits is the length of 2^96 - 1, the largest value three 32-bit words can hold.
  EXPECT_LE(strlen(out), 29u);
  return out;
}

}  // namespace

// A lone 1 in the top word shows that each conversion weighs its words by its own limb size: 2^48,
// 2^60 or 2^64. The all-ones rows give the longest text for 32-bit and for 24-bit limbs.
TEST(Results, DecimalTextOfEdgeValues) {
  const uint32_t ones = 0xFFFFFFFFu;
  struct row {
    int bits;
    uint32_t w1, w2, w3;
    const char* text;
  } rows[] = {
      {24, 0, 0, 0, "0"},
      {30, 0, 0, 0, "0"},
      {32, 0, 0, 0, "0"},
      {24, 0, 0, 1, "1"},
      {30, 0, 0, 1, "1"},
      {32, 0, 0, 1, "1"},
      {24, 1, 0, 0, "281474976710656"},                              // 2^48
      {30, 1, 0, 0, "1152921504606846976"},                          // 2^60
      {32, 1, 0, 0, "18446744073709551616"},                         // 2^64
      {32, ones, ones, ones, "79228162514264337593543950335"},       // 2^96 - 1, 29 digits
      {24, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, "4722366482869645213695"},  // 2^72 - 1
  };
  for (const row& r : rows) EXPECT_EQ(decimal(r.bits, r.w1, r.w2, r.w3), r.text) << r.bits;
}

TEST(Results, DecimalTextMatchesGmpForRandomValuesOfEveryLength) {
  // The seed is fixed, so a failing value comes up again on the next run.
  std::mt19937_64 rng(12345);
  for (int bits : {24, 30, 32}) {
    // The lengths are two full limbs plus what the top word may hold: 48 + 24, 60 + 32 and 64 + 32
    // bits.
    int total = bits == 24 ? 72 : bits == 30 ? 92 : 96;  // the 30-bit top word carries 32 bits
    for (int length = 0; length <= total; length++) {
      for (int rep = 0; rep < 20; rep++) {
        // A value of exactly `length` bits, split into the family's limbs.
        unsigned __int128 v = 0;
        // Length 0 stands for the value zero; it skips this block because the shift by length - 1
        // would be negative.
        if (length > 0) {
          v = (static_cast<unsigned __int128>(rng()) << 64) | rng();
          // Cuts the 128 random bits down to length bits; the next line sets the highest of them,
          // so the value is never shorter. For length 5 the mask is 31 and the bit set is 16,
          // which leaves 16 to 31.
          if (length < 128) v &= (static_cast<unsigned __int128>(1) << length) - 1;
          v |= static_cast<unsigned __int128>(1) << (length - 1);
        }
        // The 32-bit mask is written out because shifting a 32-bit 1 by 32 is undefined.
        uint32_t mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        uint32_t w3 = static_cast<uint32_t>(v) & mask;
        uint32_t w2 = static_cast<uint32_t>(v >> bits) & mask;
        // The top word is not masked: v is below 2^total, so at most 24 bits are left for 24-bit
        // limbs and 32 for the others. A mask here would lose the two extra bits of the 30-bit
        // family.
        uint32_t w1 = static_cast<uint32_t>(v >> (2 * bits));
        ASSERT_EQ(decimal(bits, w1, w2, w3), gmp_decimal(w1, w2, w3, bits)) << bits << " " << length;
      }
    }
  }
}

TEST(Results, FactorWordsAreThirtyTwoBitLimbs) {
  char out[40];
  factor_to_decimal(1, 0, 0, out);
  EXPECT_STREQ(out, "18446744073709551616");
  // 0x1fffffff has 29 one bits, which with the two full words below it makes 93.
  factor_to_decimal(0x1fffffff, 0xffffffff, 0xffffffff, out);
  EXPECT_STREQ(out, "9903520314283042199192993791");  // 2^93 - 1
}

namespace {

// Sets up one range's reporting for each test: 960 classes done, which the records treat as a
// complete range, stop_after_factor 1, and neither compact mode nor JSON asked for. Tests change
// cfg and rs directly and call begin() when they need the records of a new range.
struct ResultRecords : ::testing::Test {
  void SetUp() override {
    rs = std::make_unique<run_state>();
    rs->locks = &locks;
    cfg = &testutil::fresh_settings(*rs);
    cfg->resultsfile = "results.txt";
    cfg->vector_size = 4;
    cfg->stop_after_factor = 1;
    rs->classes_done = 960;
    // Comes last because range_records is built from the run state prepared above.
    begin();
  }
  std::string results() { return read_file(dir.file("results.txt")); }
  // The time stamp line as the C library prints the current time, seconds before and after.
  static std::string stamp(time_t t) {
    // ctime_r needs at least 26 bytes. Its text is 24 characters and a newline, and the line below
    // keeps only the 24 so that the bracket closes on the same line.
    char buf[32];
    ctime_r(&t, buf);
    return std::string("[") + std::string(buf, 24) + "]\n";
  }

  // Must stay above cwd, whose initializer reads dir.path(): members are built in the order they
  // are declared and destroyed in reverse.
  temp_dir dir;
  scoped_cwd cwd{dir.path()};
  // A new range's records (write, quiet: as a driver call's flags say).
  void begin(bool write = true, bool quiet = false) { rec = std::make_unique<range_records>(*rs, write, quiet); }

  // Declared before rec, which is built from *rs, so that rec is destroyed while the run state
  // still exists. cfg only points at the settings fresh_settings returned and owns nothing.
  std::unique_ptr<run_state> rs;
  settings* cfg = nullptr;
  std::unique_ptr<range_records> rec;
};

// Puts a directory (target "dir", it cannot be opened for appending) or a
// link to target (e.g. /dev/full, every write fails) in place of a file.
void make_unwritable(const char* name, const char* target) {
  // Clears whatever an earlier target left, a file, a link or an empty directory. The results are
  // ignored because there may be nothing to remove. The assertions below end only this function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  remove(name);
  rmdir(name);
  if (std::string(target) == "dir")
    ASSERT_EQ(mkdir(name, 0700), 0);
  else
    ASSERT_EQ(symlink(target, name), 0);
}

}  // namespace

// The index appears only on the screen, padded to two digits; the file's record has the bit range,
// program and kernel in its place. The second record must follow the first, not replace it.
TEST_F(ResultRecords, FactorRecordAndScreenLine) {
  capture_output cap;
  EXPECT_EQ(rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "1234567"), outcome::done);
  EXPECT_EQ(rec->report_factor(1, test_range(mersenne_form(), 1000003, 60, 61, kernel), "89"), outcome::done);
  EXPECT_EQ(cap.out(), "Result[00]: M1000003 has a factor: 1234567\nResult[01]: M1000003 has a factor: 89\n");
  EXPECT_EQ(results(),
            "M1000003 has a factor: 1234567 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n"
            "M1000003 has a factor: 89 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n");
  EXPECT_FALSE(file_exists("results.txt.lck"));
}

TEST_F(ResultRecords, CompactModeLeavesTheProgressLineFirst) {
  // In this mode a newline is expected before the first result only; the second already starts on
  // a line of its own.
  cfg->print_mode = 1;
  capture_output cap;
  rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7");
  rec->report_factor(1, test_range(mersenne_form(), 1000003, 60, 61, kernel), "8");
  EXPECT_EQ(cap.out(), "\nResult[00]: M1000003 has a factor: 7\nResult[01]: M1000003 has a factor: 8\n");
}

TEST_F(ResultRecords, TimeStampAndUserPrefix) {
  cfg->time_stamp_in_results = 1;
  cfg->v5userid = "alice";
  cfg->computerid = "box1";
  capture_output quiet;
  // The clock may tick while the record is written, so the stamp may match the second before the
  // call or the one after it.
  time_t before = time(nullptr);
  rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7");
  time_t after = time(nullptr);
  const std::string line = "UID: alice/box1, M1000003 has a factor: 7 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n";
  std::string got = results();
  EXPECT_TRUE(got == stamp(before) + line || got == stamp(after) + line) << got;

  // Only one of the two names: no prefix.
  for (int which = 0; which < 2; which++) {
    remove("results.txt");
    cfg->time_stamp_in_results = 0;
    // The first pass sets only the computer name, the second only the user name.
    cfg->v5userid = which == 0 ? "" : "a";
    cfg->computerid = which == 0 ? "b" : "";
    rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7");
    EXPECT_EQ(results(), "M1000003 has a factor: 7 [TF:60:61:korvix 0.12-Win korvix_cl_barrett79]\n");
  }
}

TEST_F(ResultRecords, MarkerForARangeThatStopsEarly) {
  // The asterisk needs both stop_after_factor 2 and fewer than 960 classes done: 959 still gets
  // it, 960 does not, and with a setting of 1 even 5 classes leave the range unmarked.
  struct row {
    int stop;
    uint32_t classes;
    const char* tf;
  } rows[] = {{2, 5, "[TF:60:61*:"}, {2, 959, "[TF:60:61*:"}, {2, 960, "[TF:60:61:"}, {1, 5, "[TF:60:61:"}};
  for (const row& r : rows) {
    remove("results.txt");
    cfg->stop_after_factor = r.stop;
    rs->classes_done = r.classes;
    capture_output quiet;
    rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7");
    EXPECT_EQ(results(), std::string("M1000003 has a factor: 7 ") + r.tf + "korvix 0.12-Win korvix_cl_barrett79]\n");
  }
}

// The self-tests' records: shown (-st, -st2) or not (the start-up test), never written.
TEST_F(ResultRecords, RecordsNotWrittenNeverTouchTheResultsFile) {
  for (bool quiet : {true, false}) {
    begin(false, quiet);
    capture_output cap;
    EXPECT_EQ(rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7"), outcome::done);
    // Ten factors count as shown, so a total of 12 leaves 2 for this line.
    EXPECT_EQ(rec->report_additional_factors(test_range(mersenne_form(), 1000003, 60, 61), 12), outcome::done);
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 1), outcome::done);
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 0), outcome::done);
    std::string expected =
        quiet ? ""
              : "Result[00]: M1000003 has a factor: 7\n"
                "M1000003: 2 additional factors not shown\n"
                "found 1 factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n"
                "no factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n";
    EXPECT_EQ(cap.out(), expected) << quiet;
    EXPECT_FALSE(file_exists("results.txt"));
  }
}

TEST_F(ResultRecords, AdditionalFactorsLine) {
  cfg->time_stamp_in_results = 1;
  cfg->v5userid = "alice";
  cfg->computerid = "box1";
  capture_output cap;
  EXPECT_EQ(rec->report_additional_factors(test_range(mersenne_form(), 1000003, 60, 61), 12), outcome::done);
  // A total of exactly ten still prints and writes its line, with a count of 0.
  EXPECT_EQ(rec->report_additional_factors(test_range(mersenne_form(), 1000003, 60, 61), 10), outcome::done);
  const char* text = "M1000003: 2 additional factors not shown\nM1000003: 0 additional factors not shown\n";
  EXPECT_EQ(cap.out(), text);
  EXPECT_EQ(results(), text);  // no time stamp, no prefix
}

TEST_F(ResultRecords, SummaryRecords) {
  // The rows with a low bound of 9 fix a difference in layout: a record with factors pads the
  // exponent to two columns, "2^ 9", and one without writes "2^9". With 100 of 960 classes done
  // the summary adds "(partially tested)".
  struct row {
    int factors;
    uint32_t classes;
    int32_t lo, hi;
    int print_mode;
    const char* line;
  } rows[] = {
      {1, 960, 60, 61, 0, "found 1 factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n"},
      {2, 960, 9, 10, 0, "found 2 factors for M1000003 from 2^ 9 to 2^10 [korvix 0.12-Win korvix_cl_barrett79_4]\n"},
      {3, 100, 60, 61, 0,
       "found 3 factors for M1000003 from 2^60 to 2^61 (partially tested) [korvix 0.12-Win korvix_cl_barrett79_4]\n"},
      {0, 960, 9, 10, 0, "no factor for M1000003 from 2^9 to 2^10 [korvix 0.12-Win korvix_cl_barrett79_4]\n"},
      {1, 960, 60, 61, 1, "found 1 factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    remove("results.txt");
    rs->classes_done = r.classes;
    cfg->print_mode = r.print_mode;
    capture_output cap;
    EXPECT_EQ(rec->report_summary(searched(1000003, r.lo, r.hi, 4620, 9240), r.factors), outcome::done);
    // Compact mode puts a newline ahead of the line on the screen, but the file must not receive
    // it.
    EXPECT_EQ(cap.out(), (r.print_mode == 1 ? "\n" : "") + std::string(r.line));
    EXPECT_EQ(results(), r.line);
  }
}

TEST_F(ResultRecords, SummaryPrefixOnlyOnTheNoFactorRecord) {
  cfg->time_stamp_in_results = 1;
  cfg->v5userid = "alice";
  cfg->computerid = "box1";
  capture_output cap;
  time_t before = time(nullptr);
  rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 0);
  time_t after = time(nullptr);
  std::string no_factor = "no factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n";
  std::string got = results();
  EXPECT_TRUE(got == stamp(before) + "UID: alice/box1, " + no_factor ||
              got == stamp(after) + "UID: alice/box1, " + no_factor)
      << got;
  remove("results.txt");
  rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 1);
  std::string found = "found 1 factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n";
  // With the same settings, a summary with factors goes to the file with neither time stamp nor
  // prefix. The screen, checked next, shows both summaries without them.
  EXPECT_EQ(results(), found);
  EXPECT_EQ(cap.out(), no_factor + found);
}

TEST_F(ResultRecords, UnwritableResultsFileIsAnError) {
  // A results file that cannot be opened, and one whose every write fails.
  for (const char* target : {"dir", "/dev/full"}) {
    SCOPED_TRACE(target);
    // Also replaces the previous target, so the second pass swaps the directory for a link to
    // /dev/full. That one opens normally and fails only when data is written out, which a buffered
    // stream may not report before it is flushed or closed.
    ASSERT_NO_FATAL_FAILURE(make_unwritable("results.txt", target));
    capture_output quiet;
    EXPECT_EQ(rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "7"), outcome::failed);
    EXPECT_EQ(rec->report_additional_factors(test_range(mersenne_form(), 1000003, 60, 61), 11), outcome::failed);
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 1), outcome::failed);
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 0), outcome::failed);
    // The lock must be given up on the failing paths too.
    EXPECT_FALSE(file_exists("results.txt.lck"));
  }
}

namespace {

struct JsonRecords : ResultRecords {
  void SetUp() override {
    // Has to run first, as it sets cfg. It also creates rec before the JSON name is set, so tests
    // that don't call begin() again rely on the name being read when the summary is reported.
    ResultRecords::SetUp();
    cfg->jsonresultsfile = "results.json.txt";
  }
  std::vector<json_object> json() {
    const auto parsed = parse_json_lines(dir.file("results.json.txt"));
    // A parse error does not stop the test here, so callers assert the number of objects before
    // they index into them.
    EXPECT_EQ(parsed.error, "");
    return parsed.objects;
  }
};

}  // namespace

// Ids of any length go whole into the text record and the JSON line.
TEST_F(JsonRecords, LongIdsAreWrittenWhole) {
  const std::string user = "u" + std::string(300, 'x');
  const std::string computer = "c" + std::string(300, 'y');
  cfg->v5userid = user;
  cfg->computerid = computer;
  capture_output quiet;
  begin();
  // Both ids are 301 characters long, so a fixed buffer of a few hundred bytes for the prefix or
  // the JSON line would cut them.
  EXPECT_EQ(rec->report_summary(searched(1000003, 61, 62, 4620, 13860), 0), outcome::done);
  // Searching backwards from position 0 can match only at the start, so this asks whether the file
  // begins with the prefix.
  EXPECT_EQ(results().rfind("UID: " + user + "/" + computer + ", no factor for M1000003 from 2^61 to 2^62", 0), 0u)
      << results();
  const auto objs = json();
  ASSERT_EQ(objs.size(), 1u);
  // Values are compared as raw JSON text, so strings keep their quotes while numbers and booleans
  // have none.
  EXPECT_EQ(objs[0]["user"], "\"" + user + "\"");
  EXPECT_EQ(objs[0]["computer"], "\"" + computer + "\"");
}

// The JSON line of a range carries the factors its records showed, in order,
// and nothing of an earlier range that ended without a summary.
TEST_F(JsonRecords, LineBesideTheSummaryWithTheRangesFactors) {
  char biggest[40];
  factor_to_decimal32(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, biggest);
  cfg->v5userid = "alice";
  capture_output quiet;

  begin();
  // This factor must not reach the JSON line, since begin() replaces the object that recorded it.
  // Its text record stays in results.txt, which is why the text check at the end starts at
  // "found".
  rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "13");  // an interrupted range's
  begin();
  rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), biggest);
  rec->report_factor(1, test_range(mersenne_form(), 1000003, 60, 61, kernel), "89");
  // One class short of 960, which makes rangecomplete false even though factors were found.
  rs->classes_done = 959;
  EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 18446744073709551615ULL, "AB12"), 2), outcome::done);
  begin();
  rs->classes_done = 960;
  EXPECT_EQ(rec->report_summary(searched(1000003, 61, 62, 9240, 13860, "AB12"), 0), outcome::done);

  const auto objs = json();
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]["status"], "\"F\"");
  EXPECT_EQ(objs[0]["factors"], "[\"79228162514264337593543950335\",\"89\"]");
  EXPECT_EQ(objs[0]["rangecomplete"], "false");
  // The k bounds are strings, so 2^64 - 1 keeps all its digits even in a reader that holds JSON
  // numbers as doubles.
  EXPECT_EQ(objs[0]["begink"], "\"4620\"");
  EXPECT_EQ(objs[0]["endk"], "\"18446744073709551615\"");
  EXPECT_EQ(objs[0]["aid"], "\"AB12\"");
  EXPECT_EQ(objs[0]["user"], "\"alice\"");
  // Unlike the text prefix, which needs both names, the JSON line gives the user alone and leaves
  // out the empty computer name.
  EXPECT_FALSE(objs[0].has("computer"));
  EXPECT_EQ(objs[0]["program.kernel"], "\"korvix_cl_barrett79\"");
  EXPECT_EQ(objs[1]["status"], "\"NF\"");
  EXPECT_FALSE(objs[1].has("factors"));
  EXPECT_EQ(objs[1]["bitlo"], "61");
  EXPECT_EQ(objs[1]["rangecomplete"], "true");
  // The text records are unchanged beside it.
  EXPECT_EQ(
      results().substr(results().find("found")),
      "found 2 factors for M1000003 from 2^60 to 2^61 (partially tested) [korvix 0.12-Win korvix_cl_barrett79_4]\n"
      "no factor for M1000003 from 2^61 to 2^62 [korvix 0.12-Win korvix_cl_barrett79_4]\n");
  EXPECT_FALSE(file_exists("results.json.txt.lck"));
}

TEST_F(JsonRecords, NoLineWhenSwitchedOffOrInSelfTests) {
  capture_output quiet;
  // Cleared after rec was created, and still no JSON line may be written, though the text record
  // is.
  cfg->jsonresultsfile.clear();
  EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 0), outcome::done);
  EXPECT_TRUE(file_exists("results.txt"));
  cfg->jsonresultsfile = "results.json.txt";
  // Here the JSON name is set again, and it is the write flag, false in both passes, that must
  // keep the file from appearing.
  for (bool silent : {true, false}) {
    begin(false, silent);
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 1), outcome::done);
  }
  EXPECT_FALSE(file_exists("results.json.txt"));
}

// A JSON file that cannot be written fails the summary like the text file
// does, after the text record, and names the file.
TEST_F(JsonRecords, UnwritableJsonFileIsAnError) {
  for (const char* target : {"dir", "/dev/full"}) {
    SCOPED_TRACE(target);
    remove("results.txt");
    ASSERT_NO_FATAL_FAILURE(make_unwritable("results.json.txt", target));
    capture_output cap;
    EXPECT_EQ(rec->report_summary(searched(1000003, 60, 61, 4620, 9240), 0), outcome::failed);
    EXPECT_NE(cap.err().find("ERROR: cannot write the result of M1000003 from 2^60 to 2^61 to \"results.json.txt\"\n"),
              std::string::npos)
        << cap.err();
    // The text record is complete although the summary as a whole failed, so a failed outcome does
    // not mean that nothing was written.
    EXPECT_EQ(results(), "no factor for M1000003 from 2^60 to 2^61 [korvix 0.12-Win korvix_cl_barrett79_4]\n");
    EXPECT_FALSE(file_exists("results.json.txt.lck"));
  }
}

// The factor texts kept with a checkpoint come back only for the same range,
// class and count, and only as whole lines of digits.
TEST_F(JsonRecords, FactorsKeptWithTheCheckpointComeBackOnResume) {
  capture_output quiet;
  begin();
  rec->report_factor(0, test_range(mersenne_form(), 1000003, 60, 61, kernel), "1234567");
  rec->report_factor(1, test_range(mersenne_form(), 1000003, 60, 61, kernel), "89");
  // The range, the class 100 and the count 2 become the header line that restore_factors compares
  // later; the factor texts follow, one to a line.
  rec->save_factors(test_range(mersenne_form(), 1000003, 60, 61), 100, 2);
  const std::string kept = read_file("M1000003.ckp.factors");
  EXPECT_EQ(kept, "1000003 60 61 100 2\n1234567\n89\n");
  // No file under the .write name may be left once the save is done.
  EXPECT_FALSE(file_exists("M1000003.ckp.factors.write"));

  // A file is taken whole or not at all: the bad line "8x9" also discards the valid 1234567 above
  // it. Fewer texts than the count are accepted, as with one text for 12 factors, but more are
  // not.
  struct row {
    const char* content;  // nullptr: the saved file
    int32_t lo, last_class, count;
    const char* factors;  // JSON array the summary shows
  } rows[] = {
      {nullptr, 60, 100, 2, "[\"1234567\",\"89\"]"},
      {nullptr, 60, 101, 2, "[]"},  // another class: a checkpoint that is not the one saved with it
      {nullptr, 60, 100, 3, "[]"},
      {nullptr, 59, 100, 2, "[]"},
      {"1000003 60 61 100 2\n1234567\n8x9\n", 60, 100, 2, "[]"},
      {"1000003 60 61 100 1\n1234567\n89\n", 60, 100, 1, "[]"},           // more texts than factors
      {"1000003 60 61 100 2\n1234567\n89", 60, 100, 2, "[]"},             // cut off
      {"1000003 60 61 100 12\n1234567\n", 60, 100, 12, "[\"1234567\"]"},  // factors not shown
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content != nullptr ? r.content : "saved");
    // Written afresh for each row, so that no row depends on what the one before it left on disk.
    write_file("M1000003.ckp.factors", r.content != nullptr ? r.content : kept);
    remove("results.json.txt");
    // The new object knows no factors, so those in the summary can only have come from the
    // restored file.
    begin();
    rec->restore_factors(test_range(mersenne_form(), 1000003, r.lo, 61), r.last_class, r.count);
    ASSERT_EQ(rec->report_summary(searched(1000003, r.lo, 61, 4620, 9240), r.count), outcome::done);
    const auto objs = json();
    ASSERT_EQ(objs.size(), 1u);
    // Rejected texts give an empty array, not a missing key, because the count passed to the
    // summary is still above zero; the key is absent only when no factor was found.
    EXPECT_EQ(objs[0]["factors"], r.factors);
  }
  // Takes just the form and the exponent, so it removes the file whatever range, class or count
  // its header names.
  delete_range_factors(mersenne_form(), 1000003);
  EXPECT_FALSE(file_exists("M1000003.ckp.factors"));
}
