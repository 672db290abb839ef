// Self-test over the table of known factors.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"
#include "engine/tf.hpp"

struct selftest_case {
  uint64_t exp;
  int32_t bit_level;
  uint32_t k_lo;
  uint32_t k_hi;
};

constexpr int SELFTEST_ROWS = 2600;
constexpr int SELFTEST_SIMPLE_ROWS = 19;
extern const selftest_case selftest_table[SELFTEST_ROWS];  // selftest_table.cpp (generated)
extern const int selftest_rows_simple[SELFTEST_SIMPLE_ROWS];
// Known factors of exponents from 100,000 to 1,000,000 and from 2^32 up,
// run by -st and -st2 after the table above (selftest_table_wide.cpp, generated).
constexpr int SELFTEST_WIDE_ROWS = 28;
extern const selftest_case selftest_table_wide[SELFTEST_WIDE_ROWS];
// The wide row the start-up test adds when the work file holds an exponent of
// 33 bits or more.
extern const int selftest_wide_startup_row;
// Known factors of (2^p + 1)/3, every kernel label in every band of exponents
// the data reaches, run by -st and -st2 after the wide rows
// (selftest_table_wagstaff.cpp, generated).
constexpr int SELFTEST_WAGSTAFF_ROWS = 8;
extern const selftest_case selftest_table_wagstaff[SELFTEST_WAGSTAFF_ROWS];
// The row of them the start-up test adds when the work file holds an
// assignment of that form.
extern const int selftest_wagstaff_startup_row;

// An interrupt ended the self-test before its last test, and every test
// that ran passed.
constexpr int SELFTEST_INTERRUPTED = 2;
// A test could not run: the device failed (reported) or computes wrong residues.
constexpr int SELFTEST_STOPPED = 3;

// form: 1 simple, 2 "-st", 3 "-st2". wide_work: the work file holds an
// exponent of 33 bits or more, and the simple form tests one such too;
// wagstaff_work: it holds an assignment of (2^p + 1)/3, and the simple form
// tests a factor of one (after the wide row).
// Each test is a call of run_tf (tf; a test of the loop passes its own).
// Returns 0 passed, 1 failed, SELFTEST_INTERRUPTED or SELFTEST_STOPPED.
using selftest_tf_fn = tf_result (*)(run_state& rs, const assignment& stage, const run_flags& flags, int32_t st_class,
                                     uint64_t st_k, int32_t kernel);
int selftest(run_state& rs, int form, bool wide_work = false, bool wagstaff_work = false, selftest_tf_fn run_tf = tf);
// The tests a whole run of the form makes, every stride-th of its rows.
int selftest_planned_tests(int form, int stride, bool wide_work = false, bool wagstaff_work = false);

constexpr int SELFTEST_MAX_KERNELS = 6;
// k of a row as one 64-bit value.
uint64_t selftest_k(const selftest_case& c);
// Kernel rows that test bit level b, in the order they run; returns their count.
int selftest_kernels(int32_t b, int32_t out[SELFTEST_MAX_KERNELS]);
// Rows a form runs through: the simple test picks 19 of the table (then the
// wide start-up row with wide_work and the Wagstaff one with wagstaff_work),
// -st and -st2 run part or all of the table, then the wide rows and the
// Wagstaff rows.
int selftest_row_count(int form, bool wide_work = false, bool wagstaff_work = false);
// The i-th row a form runs (for the simple form's rows after the 19, the
// work the run was started for).
const selftest_case& selftest_row(int form, int i, bool wide_work = true, bool wagstaff_work = false);
// The number form of that row: (2^p + 1)/3 for the Wagstaff rows.
const number_form& selftest_row_form(int form, int i, bool wide_work = true, bool wagstaff_work = false);

// The k window of a self-test driver call: three windows (of 2*10^10 for the
// simple test, 10^11 otherwise) that start `before` below st_k, when the bit
// level's range is wider than that; else the whole range. before is held
// NUM_CLASSES away from either end, so st_k's class always holds st_k inside.
void selftest_window_at(uint64_t window, uint64_t before, uint64_t st_k, uint64_t* k_min, uint64_t* k_max);
// The current test's distance of st_k above its window's start, from the run's
// seed and the test's number: spread over the whole window.
uint64_t selftest_window_offset(uint64_t seed, int test, uint64_t window);
// The run's seed: KORVIX_SELFTEST_SEED when set to a number, else from the clock.
uint64_t selftest_seed();
// The three words a kernel row's family reports for the factor 2kp+1.
void expected_factor_words(int32_t kernel, uint64_t exp, uint64_t k, uint32_t words[3]);
// Self-test verdict on the first min(reported, 10) factors in rs.h_RES:
// 0 the expected factor exactly once, 1 nothing reported, 2 otherwise; the
// failures are shown naming the number of form, a pass only with say_pass.
int selftest_compare(const run_state& rs, const number_form& form, uint64_t exp, uint64_t k, int32_t kernel,
                     uint32_t reported, bool say_pass);

// The window and verdict above as tf takes them (run_flags::probe), for the
// tests of a self-test form (1 simple, 2 "-st", 3 "-st2"): aimed before each
// test at its window's offset and its number's form.
class known_factor_probe : public tf_selftest_probe {
 public:
  explicit known_factor_probe(int form);
  void aim(uint64_t before, const number_form& number) {
    before_ = before;
    number_ = &number;
  }
  uint64_t window_length() const { return window_; }
  void window(uint64_t st_k, uint64_t* k_min, uint64_t* k_max) const override;
  int verdict(const run_state& rs, uint64_t exp, uint64_t k, int32_t kernel, uint32_t reported) const override;

 private:
  uint64_t window_;
  bool say_pass_;
  uint64_t before_ = 0;
  const number_form* number_ = &mersenne_form();
};
// What the self-test form means for tf's calls with the probe: nothing
// written, every class shown, and for the simple form nothing shown at all.
run_flags selftest_flags(int form, const known_factor_probe& probe);
