// Self-test: runs tf on known factors, one class and a small k window each.
#include "driver/selftest.hpp"

#include <cstdio>
#include <cstdlib>

#include "driver/interrupt.hpp"
#include "engine/progress.hpp"
#include "engine/sieve.hpp"
#include "engine/tf.hpp"

namespace {

const char* const MSG_CASE_SIMPLE = "########## testcase %d/%d (#%d) ##########\r";
const char* const MSG_CASE = "########## testcase %d/%d ##########\n";
const char* const MSG_STRIDE = "selftest: testing rows 0, %d, %d, ... only (KORVIX_SELFTEST_STRIDE=%d)\n";
const char* const MSG_STATS = "Selftest statistics                          \n";
const char* const MSG_TESTS = "  number of tests           %d\n";
const char* const MSG_PASSED = "  successful tests          %d\n";
const char* const MSG_NO_FACTOR = "  no factor found           %d\n";
const char* const MSG_WRONG = "  wrong factor reported     %d\n";
const char* const MSG_OTHER = "  unknown return value      %d\n";
const char* const MSG_RESULT_PASSED = "selftest PASSED!\n\n";
const char* const MSG_RESULT_FAILED = "selftest FAILED!\n\n";

// Rows tested per run step: 1 normally; a CI machine with few cores may ask
// for every n-th row of -st/-st2. The program says so when it does.
int row_stride(int form) {
  if (form == MODE_SELFTEST_SIMPLE) return 1;
  const char* s = std::getenv("KORVIX_SELFTEST_STRIDE");
  if (!s || !*s) return 1;
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < 1 || v > SELFTEST_ROWS) return 1;
  return static_cast<int>(v);
}

}  // namespace

selftest_tf_fn selftest_tf = tf;

uint64_t selftest_k(const selftest_case& c) {
  return (static_cast<uint64_t>(c.k_hi) << 32) | c.k_lo;
}

int selftest_kernels(int32_t b, int32_t out[SELFTEST_MAX_KERNELS]) {
  int32_t collected[SELFTEST_MAX_KERNELS];
  int n = 0;
  if (b <= 63) collected[n++] = KERNEL_63;
  if (b >= 61 && b <= 71) collected[n++] = KERNEL_71;
  if (b >= 64 && b <= 78) collected[n++] = KERNEL_BARRETT79;
  if (b >= 64 && b <= 91) collected[n++] = KERNEL_BARRETT92;
  if (b >= 63 && b <= 69) collected[n++] = KERNEL_BARRETT72;
  if (b >= 60 && b <= 72) collected[n++] = KERNEL_B15_75;
  // Run from the last collected to the first.
  for (int i = 0; i < n; i++) out[i] = collected[n - 1 - i];
  return n;
}

int selftest_row_count(int form) {
  return form == MODE_SELFTEST_FULL ? SELFTEST_ROWS : 1559;
}

int selftest(run_state& rs, int form) {
  const int rows = selftest_row_count(form);
  const int stride = row_stride(form);
  const uint32_t saved_sieve_primes = rs.sieve_primes;
  int tests = 0, passed = 0, no_factor = 0, wrong_factor = 0, other = 0;

  install_sigint_handler(rs);
  if (stride > 1) std::printf(MSG_STRIDE, stride, 2 * stride, stride);

  for (int i = 0; i < rows; i += stride) {
    int row;
    if (form == MODE_SELFTEST_SIMPLE) {
      if (i >= SELFTEST_SIMPLE_ROWS) break;
      row = selftest_rows_simple[i];
      std::printf(MSG_CASE_SIMPLE, i + 1, SELFTEST_SIMPLE_ROWS, row);
    } else {
      row = i;
      std::printf(MSG_CASE, i + 1, rows);
    }
    std::fflush(stdout);

    const selftest_case& c = selftest_table[row];
    const uint64_t k = selftest_k(c);
    const int32_t cls = static_cast<int32_t>(k % NUM_CLASSES);
    int32_t kernels[SELFTEST_MAX_KERNELS];
    const int n_kernels = selftest_kernels(c.bit_level, kernels);

    rs.sieve_primes_upper_limit = sieve_primes_below(rs.sieve_primes_max, c.exp);
    if (rs.sieve_primes > rs.sieve_primes_upper_limit) rs.sieve_primes = rs.sieve_primes_upper_limit;

    progress_set_sieve_primes(rs);
    progress_set_exponent(rs, c.exp);
    progress_set_bit_levels(rs, c.bit_level, c.bit_level + 1);

    for (int j = 0; j < n_kernels && rs.quit == 0; j++) {
      tests++;
      const int r = selftest_tf(rs, c.exp, c.bit_level, c.bit_level + 1, cls, k, kernels[j]);
      if (r == 0) {
        passed++;
      } else if (r == 1) {
        no_factor++;
      } else if (r == 2) {
        wrong_factor++;
      } else if (r == TF_FATAL) {
        rs.sieve_primes = saved_sieve_primes;
        return TF_FATAL;
      } else {
        other++;
      }
    }
    if (rs.quit != 0) break;
  }

  std::printf(MSG_STATS);
  std::printf(MSG_TESTS, tests);
  std::printf(MSG_PASSED, passed);
  if (no_factor > 0) std::printf(MSG_NO_FACTOR, no_factor);
  if (wrong_factor > 0) std::printf(MSG_WRONG, wrong_factor);
  if (other > 0) std::printf(MSG_OTHER, other);
  std::printf("\n");

  rs.sieve_primes = saved_sieve_primes;

  if (passed == tests) {
    std::printf(MSG_RESULT_PASSED);
    std::fflush(stdout);
    return 0;
  }
  std::printf(MSG_RESULT_FAILED);
  std::fflush(stdout);
  return 1;
}
