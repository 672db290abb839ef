// Self-test: runs tf on known factors, one class and a small k window each.
#include "driver/selftest.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/interrupt.hpp"
#include "engine/progress.hpp"
#include "engine/sieve.hpp"
#include "engine/tf.hpp"
#include "opencl/device.hpp"
#include "opencl/pipeline.hpp"

namespace {

const char* const MSG_CASE_SIMPLE = "########## testcase %d/%d (#%d) ##########\r";
// A file or a pipe gets whole lines: carriage returns would pile up in a log.
const char* const MSG_CASE_SIMPLE_LINE = "########## testcase %d/%d (#%d) ##########\n";
const char* const MSG_CASE_SIMPLE_WIDE = "########## testcase %d/%d (wide #%d) ##########\r";
const char* const MSG_CASE_SIMPLE_WIDE_LINE = "########## testcase %d/%d (wide #%d) ##########\n";
const char* const MSG_CASE_SIMPLE_WAGSTAFF = "########## testcase %d/%d (Wagstaff #%d) ##########\r";
const char* const MSG_CASE_SIMPLE_WAGSTAFF_LINE = "########## testcase %d/%d (Wagstaff #%d) ##########\n";
const char* const MSG_CASE = "########## testcase %d/%d ##########\n";
const char* const MSG_STRIDE = "selftest: testing rows 0, %d, %d, ... only (KORVIX_SELFTEST_STRIDE=%d)\n";
// The trailing spaces overprint the end of a progress line that a carriage return left standing on
// the terminal.
const char* const MSG_STATS = "Selftest statistics                          \n";
const char* const MSG_SEED = "selftest: window seed %" PRIu64 "\n";
const char* const MSG_TESTS = "  number of tests           %d\n";
const char* const MSG_PASSED = "  successful tests          %d\n";
const char* const MSG_NO_FACTOR = "  no factor found           %d\n";
const char* const MSG_WRONG = "  wrong factor reported     %d\n";
const char* const MSG_OTHER = "  unknown return value      %d\n";
const char* const MSG_RESULT_PASSED = "selftest PASSED!\n\n";
const char* const MSG_RESULT_FAILED = "selftest FAILED!\n\n";
const char* const MSG_RESULT_INTERRUPTED = "selftest INTERRUPTED: %d of %d tests run, %d passed\n\n";
const char* const MSG_ST_FAILED = "ERROR: selftest failed for %s (%s)\n";
const char* const MSG_ST_NO_FACTOR = "  no factor found\n";
const char* const MSG_ST_EXPECTED = "  expected result: %08X %08X %08X\n";
const char* const MSG_ST_REPORTED = "  reported result: %08X %08X %08X\n";
const char* const MSG_ST_PASSED = "selftest for %s passed (%s)!\n";

// Rows tested per run step: 1 normally; a CI machine with few cores may ask
// for every n-th row of -st/-st2. The program says so when it does.
int row_stride(int form) {
  // The simple form already runs a short pick of rows, so the variable does not thin it out
  // further.
  if (form == MODE_SELFTEST_SIMPLE) return 1;
  const char* s = std::getenv("KORVIX_SELFTEST_STRIDE");
  if (!s || !*s) return 1;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Text after the number, a value below 1 and one above the table's size all fall back to every
  // row. An overflowing number is covered too: strtol then returns LONG_MAX or LONG_MIN, both
  // outside the range.
  if (*end != '\0' || v < 1 || v > SELFTEST_ROWS) return 1;
  return static_cast<int>(v);
}

}  // namespace

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. With
// k_hi = 1 and k_lo = 5 the result is 4294967301.
uint64_t selftest_k(const selftest_case& c) {
  return (static_cast<uint64_t>(c.k_hi) << 32) | c.k_lo;
}

namespace {

uint64_t window_of(int32_t mode) {
  return mode == MODE_SELFTEST_SIMPLE ? 20000000000ULL : 100000000000ULL;
}

// The splitmix64 step. Each operation in it can be undone, so different inputs give different
// outputs, and neighbouring inputs such as test numbers 1 and 2 end up far apart.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// Narrows the caller's range in place around st_k and never widens a valid one. With window =
// 2*10^10, before = 10^10, st_k = 1.5*10^12 and a range of 10^12 to 2*10^12, the result is
// 1.49*10^12 to 1.55*10^12.
void selftest_window_at(uint64_t window, uint64_t before, uint64_t st_k, uint64_t* k_min, uint64_t* k_max) {
  const uint64_t length = 3 * window;
  if (*k_max - *k_min <= length) return;
  // The sieve rounds the start down to a whole class cycle and may stop short
  // of the end's cycle: a class step of room on both sides keeps st_k in.
  if (before < NUM_CLASSES) before = NUM_CLASSES;
  if (before > length - NUM_CLASSES) before = length - NUM_CLASSES;
  // A small st_k would wrap below zero here, so the start stops at 0.
  const uint64_t t = st_k > before ? st_k - before : 0;
  if (t > *k_min) *k_min = t;
  // The end is counted from t, not from the possibly higher *k_min: near the bottom of the range
  // the window is cut short instead of sliding upwards, which keeps st_k at its chosen distance
  // from the end.
  const uint64_t t2 = t + length;
  if (t2 < *k_max || *k_max < *k_min) *k_max = t2;
}

// The window length and whether passes are printed depend on the form alone and stay fixed; aim
// changes the offset and the number form between tests.
known_factor_probe::known_factor_probe(int form) : window_(window_of(form)), say_pass_(form != MODE_SELFTEST_SIMPLE) {}

void known_factor_probe::window(uint64_t st_k, uint64_t* k_min, uint64_t* k_max) const {
  selftest_window_at(window_, before_, st_k, k_min, k_max);
}

// Judges against the number form given by the last aim, so aim has to come before the run whose
// result is judged here.
int known_factor_probe::verdict(const run_state& rs, uint64_t exp, uint64_t k, int32_t kernel,
                                uint32_t reported) const {
  return selftest_compare(rs, *number_, exp, k, kernel, reported, say_pass_);
}

// The flags keep a pointer to the probe and do not own it. The probe must outlive them, and a
// later aim takes effect through the same flags without building them again.
run_flags selftest_flags(int form, const known_factor_probe& probe) {
  run_flags flags;
  flags.write_records = false;
  flags.quiet = form == MODE_SELFTEST_SIMPLE;
  flags.every_class = true;
  flags.probe = &probe;
  return flags;
}

uint64_t selftest_window_offset(uint64_t seed, int test, uint64_t window) {
  // The + 1 makes both ends reachable: offsets run from NUM_CLASSES to 3 * window - NUM_CLASSES,
  // the same bounds selftest_window_at holds `before` to, so it leaves these offsets as they are.
  const uint64_t span = 3 * window - 2 * NUM_CLASSES + 1;
  // The test number is mixed before it meets the seed, so consecutive tests get unrelated offsets,
  // while the same seed and test number give the same window again.
  return NUM_CLASSES + mix64(seed ^ mix64(static_cast<uint64_t>(test))) % span;
}

uint64_t selftest_seed() {
  const char* s = std::getenv("KORVIX_SELFTEST_SEED");
  if (s && *s) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    // strtoull accepts a leading minus and wraps the value, and reports overflow only through
    // errno; both cases are turned down here and the clock is used instead.
    if (*end == '\0' && errno == 0 && *s != '-') return v;
  }
  const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  // The process id goes into the upper half, so that two runs started at the same clock reading
  // still get different seeds.
  return mix64(static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(getpid()) << 32));
}

// The cast comes first so that the whole product is formed in 128 bits; k * exp can exceed 64.
// Three words hold a factor below 2^96. For exp = 11 and k = 1 the factor is 23, giving the words
// 0, 0, 23.
void expected_factor_words(int32_t /*kernel*/, uint64_t exp, uint64_t k, uint32_t words[3]) {
  // every kernel reports three 32-bit limbs, most significant first
  const unsigned __int128 f = static_cast<unsigned __int128>(k) * exp * 2 + 1;
  words[0] = static_cast<uint32_t>(f >> 64);
  words[1] = static_cast<uint32_t>(f >> 32);
  words[2] = static_cast<uint32_t>(f);
}

// Self-test: the device must report the expected factor exactly once.
int selftest_compare(const run_state& rs, const number_form& form, uint64_t exp, uint64_t k, int32_t kernel,
                     uint32_t reported, bool say_pass) {
  const char* name = label_of(kernel)->name;
  const std::string number = number_name(form, exp);
  if (reported == 0) {
    std::printf(MSG_ST_FAILED, number.c_str(), name);
    std::printf("%s", MSG_ST_NO_FACTOR);
    return 1;
  }
  uint32_t want[3];
  expected_factor_words(kernel, exp, k, want);
  // The count may exceed the ten factors the result buffer has places for, so reading stops at
  // ten.
  const uint32_t shown = reported < 10 ? reported : 10;
  int matches = 0;
  for (uint32_t i = 0; i < shown; i++) {
    // Word 0 of the buffer is the count and each factor takes three words after it: factor i = 2
    // sits in words 7 to 9.
    const uint32_t* w = rs.pipe->h_RES.get() + 1 + 3 * i;
    if (w[0] == want[0] && w[1] == want[1] && w[2] == want[2]) matches++;
  }
  // Other factors next to the expected one do not spoil a pass, but the expected one reported
  // twice does.
  if (matches == 1) {
    if (say_pass) std::printf(MSG_ST_PASSED, number.c_str(), name);
    return 0;
  }
  std::printf(MSG_ST_FAILED, number.c_str(), name);
  std::printf(MSG_ST_EXPECTED, want[0], want[1], want[2]);
  for (uint32_t i = 0; i < shown; i++) {
    const uint32_t* w = rs.pipe->h_RES.get() + 1 + 3 * i;
    std::printf(MSG_ST_REPORTED, w[0], w[1], w[2]);
  }
  return 2;
}

int selftest_kernels(int32_t b, int32_t out[SELFTEST_MAX_KERNELS]) {
  int n = 0;
  // The outer loop sets the run order by selftest_turn, whatever the order of kernel_labels. A
  // label whose turn lies outside 1 to SELFTEST_MAX_KERNELS is never picked.
  for (int32_t turn = 1; turn <= SELFTEST_MAX_KERNELS; turn++)
    for (const kernel_label& l : kernel_labels)
      if (l.selftest_turn == turn && b >= l.selftest_from && b <= l.selftest_to) out[n++] = l.kernel;
  return n;
}

namespace {

// The shorter form runs the leading rows of the same table, so row i is the same case in both.
int table_rows(int form) {
  return form == MODE_SELFTEST_FULL ? SELFTEST_ROWS : 1559;
}

}  // namespace

int selftest_row_count(int form, bool wide_work, bool wagstaff_work) {
  if (form == MODE_SELFTEST_SIMPLE) return SELFTEST_SIMPLE_ROWS + (wide_work ? 1 : 0) + (wagstaff_work ? 1 : 0);
  return table_rows(form) + SELFTEST_WIDE_ROWS + SELFTEST_WAGSTAFF_ROWS;
}

namespace {

// The table a row comes from.
enum row_table { ROW_TABLE, ROW_WIDE, ROW_WAGSTAFF };

// Expects i below selftest_row_count and does not check it. In the simple form row 19 is the wide
// row with wide_work and otherwise the Wagstaff one, which moves to row 20 when both are on. In
// the full form rows 0 to 2599 are the table, 2600 to 2627 wide and 2628 to 2635 Wagstaff.
row_table table_of_row(int form, int i, bool wide_work) {
  if (form == MODE_SELFTEST_SIMPLE) {
    if (i < SELFTEST_SIMPLE_ROWS) return ROW_TABLE;
    return i == SELFTEST_SIMPLE_ROWS && wide_work ? ROW_WIDE : ROW_WAGSTAFF;
  }
  const int table = table_rows(form);
  if (i < table) return ROW_TABLE;
  return i < table + SELFTEST_WIDE_ROWS ? ROW_WIDE : ROW_WAGSTAFF;
}

}  // namespace

const selftest_case& selftest_row(int form, int i, bool wide_work, bool /*wagstaff_work*/) {
  const row_table t = table_of_row(form, i, wide_work);
  if (form == MODE_SELFTEST_SIMPLE) {
    if (t == ROW_TABLE) return selftest_table[selftest_rows_simple[i]];
    return t == ROW_WIDE ? selftest_table_wide[selftest_wide_startup_row]
                         : selftest_table_wagstaff[selftest_wagstaff_startup_row];
  }
  const int table = table_rows(form);
  if (t == ROW_TABLE) return selftest_table[i];
  // The rows of the tables before are subtracted to get the index: row 2630 of the full form is
  // Wagstaff row 2630 - 2600 - 28 = 2.
  return t == ROW_WIDE ? selftest_table_wide[i - table] : selftest_table_wagstaff[i - table - SELFTEST_WIDE_ROWS];
}

const number_form& selftest_row_form(int form, int i, bool wide_work, bool /*wagstaff_work*/) {
  return table_of_row(form, i, wide_work) == ROW_WAGSTAFF ? wagstaff_form() : mersenne_form();
}

// Walks the rows as selftest does and adds up the kernels for each bit level; the list itself is
// thrown away. A stride below 1 becomes 1, since the loop would otherwise not advance.
int selftest_planned_tests(int form, int stride, bool wide_work, bool wagstaff_work) {
  int planned = 0;
  int32_t kernels[SELFTEST_MAX_KERNELS];
  if (form == MODE_SELFTEST_SIMPLE || stride < 1) stride = 1;
  const int rows = selftest_row_count(form, wide_work, wagstaff_work);
  for (int i = 0; i < rows; i += stride)
    planned += selftest_kernels(selftest_row(form, i, wide_work, wagstaff_work).bit_level, kernels);
  return planned;
}

// Runs each chosen row once per kernel that covers its bit level, aiming the probe before each
// call of run_tf and sorting the returned verdict into counters. rs.sieve_primes may change on the
// way and is put back on every return.
int selftest(run_state& rs, int form, bool wide_work, bool wagstaff_work, selftest_tf_fn run_tf) {
  const int rows = selftest_row_count(form, wide_work, wagstaff_work);
  const int stride = row_stride(form);
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const uint32_t saved_sieve_primes = rs.sieve_primes;
  int tests = 0, passed = 0, no_factor = 0, wrong_factor = 0, other = 0;

  // Each test's window starts at its own place in the class, a different one
  // each run, so that the sieves are checked from many starting points.
  const uint64_t seed = selftest_seed();
  known_factor_probe probe(form);
  const run_flags flags = selftest_flags(form, probe);
  install_sigint_handler(rs);
  std::printf(MSG_SEED, seed);
  if (stride > 1) std::printf(MSG_STRIDE, stride, 2 * stride, stride);

  for (int i = 0; i < rows; i += stride) {
    if (form == MODE_SELFTEST_SIMPLE) {
      const row_table t = table_of_row(form, i, wide_work);
      if (t == ROW_TABLE)
        std::printf(terminal ? MSG_CASE_SIMPLE : MSG_CASE_SIMPLE_LINE, i + 1, rows, selftest_rows_simple[i]);
      else if (t == ROW_WIDE)
        std::printf(terminal ? MSG_CASE_SIMPLE_WIDE : MSG_CASE_SIMPLE_WIDE_LINE, i + 1, rows,
                    selftest_wide_startup_row);
      else
        std::printf(terminal ? MSG_CASE_SIMPLE_WAGSTAFF : MSG_CASE_SIMPLE_WAGSTAFF_LINE, i + 1, rows,
                    selftest_wagstaff_startup_row);
    } else {
      std::printf(MSG_CASE, i + 1, rows);
    }
    // A line ending in a carriage return is not flushed by a line-buffered terminal, and the test
    // that follows may take a while.
    std::fflush(stdout);

    const selftest_case& c = selftest_row(form, i, wide_work, wagstaff_work);
    const number_form& number = selftest_row_form(form, i, wide_work, wagstaff_work);
    const uint64_t k = selftest_k(c);
    // Only the class that holds the known k is run, not the whole bit level.
    const int32_t cls = static_cast<int32_t>(k % NUM_CLASSES);
    int32_t kernels[SELFTEST_MAX_KERNELS];
    const int n_kernels = selftest_kernels(c.bit_level, kernels);

    rs.sieve_primes_upper_limit = rs.sieve->primes_below(rs.cfg->sieve_primes_max, c.exp);
    // The depth is only lowered here, to the limit for this row's exponent. It comes before the
    // progress call below so that the display gets the lowered value.
    if (rs.sieve_primes > rs.sieve_primes_upper_limit) rs.sieve_primes = rs.sieve_primes_upper_limit;

    progress_set_sieve_primes(rs);
    progress_set_exponent(rs, c.exp);

    assignment known;
    known.form = &number;
    known.exponent = c.exp;
    known.bit_min = c.bit_level;
    known.bit_max = c.bit_level + 1;
    progress_set_bit_levels(rs, known);

    for (int j = 0; j < n_kernels && rs.control.quit == 0; j++) {
      tests++;
      // tests was already raised, so the first test uses number 1.
      probe.aim(selftest_window_offset(seed, tests, probe.window_length()), number);
      const tf_result r = run_tf(rs, known, flags, cls, k, kernels[j]);
      // With status done, value carries the verdict of selftest_compare: 0 passed, 1 nothing
      // reported, 2 anything else.
      if (r.status == outcome::done && r.value == 0) {
        passed++;
      } else if (r.status == outcome::done && r.value == 1) {
        no_factor++;
      } else if (r.status == outcome::done && r.value == 2) {
        wrong_factor++;
      } else if (r.status == outcome::failed || r.status == outcome::device_fault) {
        // a device that computes wrong residues has nothing more to show
        rs.sieve_primes = saved_sieve_primes;
        // Leaves without statistics or a PASSED or FAILED line; the caller learns of it from the
        // return value.
        return SELFTEST_STOPPED;
      } else if (r.status == outcome::interrupted && rs.control.quit != 0) {
        // The interrupt came before the test's class: the test did not run,
        // and says nothing about the device.
        tests--;
      } else {
        // Counted as a test that did not pass, so a single one makes the whole self-test fail.
        other++;
      }
    }
    if (rs.control.quit != 0) break;
  }

  std::printf(MSG_STATS);
  std::printf(MSG_TESTS, tests);
  std::printf(MSG_PASSED, passed);
  if (no_factor > 0) std::printf(MSG_NO_FACTOR, no_factor);
  if (wrong_factor > 0) std::printf(MSG_WRONG, wrong_factor);
  if (other > 0) std::printf(MSG_OTHER, other);
  std::printf("\n");

  rs.sieve_primes = saved_sieve_primes;

  // A failed test outranks an interrupt: unless every test that ran has passed, the run ends as
  // FAILED below.
  if (passed == tests && rs.control.quit != 0) {
    const int planned = selftest_planned_tests(form, stride, wide_work);
    if (tests < planned) {
      std::printf(MSG_RESULT_INTERRUPTED, tests, planned, passed);
      std::fflush(stdout);
      return SELFTEST_INTERRUPTED;
    }
  }
  if (passed == tests) {
    std::printf(MSG_RESULT_PASSED);
    std::fflush(stdout);
    return 0;
  }
  std::printf(MSG_RESULT_FAILED);
  std::fflush(stdout);
  return 1;
}
