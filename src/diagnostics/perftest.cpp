// --perftest: times the host sieve's start-up, class set-up and block sieve.
#include "diagnostics/perftest.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/run_state.hpp"
#include "common/timer.hpp"
#include "driver/interrupt.hpp"
#include "engine/sieve.hpp"
#include "opencl/device.hpp"
#include "opencl/pipeline.hpp"
#include "opencl/streams.hpp"

namespace {

// Measures how fast the host side sieves, printing as it goes, and needs no working OpenCL device.
// perftest first fixes the number of candidates per sieve call, then picks the table that receives
// them: a stream buffer of the pipeline, or its own allocation when there is none. It then times
// building a host_sieve, init_class for several prime counts, and candidates for a row of prime
// counts. An init_class call has to come before candidates, and the summary at the end draws on
// totals gathered over the sieve tests.
constexpr uint64_t PERF_EXP = 66362159;  // prime above every sieve prime
constexpr int INIT_COUNTS = 6;
constexpr uint32_t init_counts[INIT_COUNTS] = {5000, 20000, 80000, 200000, 500000, 1000000};
// Paired by index with init_counts: the prime count is typed into each text, so both arrays must
// change together.
const char* const init_lines[INIT_COUNTS] = {
    "\tInit_class(sieveprimes=5000):    %6.2f ms\n", "\tInit_class(sieveprimes=20000):   %6.2f ms\n",
    "\tInit_class(sieveprimes=80000):   %6.2f ms\n", "\tInit_class(sieveprimes=200000):  %6.2f ms\n",
    "\tInit_class(sieveprimes=500000):  %6.2f ms\n", "\tInit_class(sieveprimes=1000000): %6.2f ms\n"};
constexpr int COLUMNS = 15;
constexpr uint32_t column_counts[COLUMNS] = {256,   1000,  2000,  3000,   4000,   5000,   10000,  20000,
                                             40000, 60000, 80000, 100000, 200000, 500000, 1000000};
constexpr int SIEVE_TESTS = 3;

const char* const MSG_HEAD = "\n\nPerftest\n\n";
const char* const MSG_NO_TABLE = "ERROR: perftest cannot allocate %u candidate words\n";
const char* const MSG_PRIMES = "Generate list of the first 10^6 primes: ";
const char* const MSG_PRIMES_MS = "%.2f ms\n\n";
const char* const MSG_SECTION1 = "1. Sieve-Init (once per class, 960 times per test, avg. for %d iterations)\n";
const char* const MSG_SECTION2 =
    "\n2. Sieve (M/s)\n"
    "Sieve size is fixed at compile time, cannot test with variable sizes. Just running 3 fixed tests.\n\n";
const char* const MSG_SIEVEPRIMES = "SievePrimes:";
const char* const MSG_COUNT = " %7u";
const char* const MSG_SIZE_LIMIT = "\nSieveSizeLimit";
const char* const MSG_TEST_ROW = "\n%6d kiB  ";
const char* const MSG_RATE = " %7.1f";
const char* const MSG_BEST = "\nBest SieveSizeLimit for\nSievePrimes:";
const char* const MSG_AT_KIB = "\nat kiB:     ";
const char* const MSG_MAX_RATE = "\nmax M/s:    ";
const char* const MSG_SIEVED_OUT = "\nSieved out: ";
const char* const MSG_PERCENT = " %6.2f%%";
const char* const MSG_SOON =
    "3. memory copy (MB/s)\n  soon\n"
    "4. korvix_cl_63 kernel\n  soon\n"
    "5. korvix_cl_71 kernel\n  soon\n"
    "6. barrett_79 kernel\n  soon\n"
    "7. barrett_92 kernel\n  soon\n";

// The fallback table comes from posix_memalign, so it must go back through free, not delete.
struct free_deleter {
  void operator()(uint32_t* p) const { std::free(p); }
};

// Polled between stages, so a timed loop that has begun still finishes. std::exit does not run the
// destructors of perftest's locals.
void exit_if_interrupted(const run_state& rs) {
  if (rs.control.quit != 0) {
    std::fflush(stdout);
    std::exit(1);
  }
}

// Candidates per sieve call. Without a device (its start failed) its sizes are
// 0; count them as 1 so the doubling still ends at the GridSize limit.
uint32_t perftest_threads_per_grid(const run_state& rs) {
  const device_info_t& info = rs.device->device_info;
  const uint64_t units = info.compute_units ? info.compute_units : 1;
  const uint64_t per_block = info.max_threads_per_block ? info.max_threads_per_block : 1;
  const uint64_t vec = rs.cfg->vector_size > 0 ? static_cast<uint64_t>(rs.cfg->vector_size) : 1;
  // Worked example: vector size 4, 8 units and 256 per block give 8192, which doubles up to a
  // limit of 1048576.
  uint64_t g = vec * units * per_block;
  while (2 * g <= rs.cfg->threads_per_grid_max) g *= 2;
  // A device limit of 0 means none is known; applying it would leave no candidates at all.
  if (info.max_threads_per_grid != 0 && g > info.max_threads_per_grid) g = info.max_threads_per_grid;
  if (g > UINT32_MAX) g = UINT32_MAX;
  return static_cast<uint32_t>(g);
}

}  // namespace

int perftest(run_state& rs, int n) {
  std::printf(MSG_HEAD);
  rs.control.mode = MODE_PERFTEST;
  // A negative count would leave every timed loop empty: use the default.
  const int iterations = n > 0 ? n : 10;

  rs.threads_per_grid = perftest_threads_per_grid(rs);
  const uint32_t tpg = rs.threads_per_grid;

  // Without a device context (the start failed) there are no stream buffers to make.
  pipeline pipe;
  if (rs.device->context() != nullptr) pipe.make_streams(*rs.device, *rs.cfg, rs.threads_per_grid);
  std::unique_ptr<uint32_t, free_deleter> local_ktab;
  // ktab only borrows: pipe or local_ktab holds the memory, and both last until the function
  // returns.
  uint32_t* ktab = pipe.h_ktab[0].get();
  if (ktab == nullptr) {
    // No stream buffers (no device): sieve into a table of our own.
    void* p = nullptr;
    if (posix_memalign(&p, 4096, static_cast<size_t>(tpg) * sizeof(uint32_t)) != 0 || p == nullptr) {
      std::printf(MSG_NO_TABLE, tpg);
      return 1;
    }
    local_ktab.reset(static_cast<uint32_t*>(p));
    ktab = local_ktab.get();
  }
  install_sigint_handler(rs);

  timer_record t;
  std::printf(MSG_PRIMES);
  std::fflush(stdout);
  timer_init(&t);
  // The constructor is the work being timed here.
  auto sieve = std::make_unique<host_sieve>();
  std::printf(MSG_PRIMES_MS, static_cast<double>(timer_diff(&t)) / 1000.0);
  exit_if_interrupted(rs);

  // Goes up with each init_class call and is never reset, so no class repeats: with 10 iterations
  // section 1 uses 0 to 59 and the sieve tests 60 to 62.
  uint64_t test_k = 0;
  std::printf(MSG_SECTION1, iterations);
  std::fflush(stdout);
  for (int s = 0; s < INIT_COUNTS; s++) {
    timer_init(&t);
    for (int i = 0; i < iterations; i++) sieve->init_class(init_counts[s], PERF_EXP, test_k++);
    const double us = static_cast<double>(timer_diff(&t));
    std::printf(init_lines[s], us / iterations / 1000.0);
    std::fflush(stdout);
  }
  exit_if_interrupted(rs);

  std::printf(MSG_SECTION2);
  std::printf(MSG_SIEVEPRIMES);
  for (uint32_t u : column_counts) std::printf(MSG_COUNT, u);
  std::printf(MSG_SIZE_LIMIT);
  std::fflush(stdout);

  float best[COLUMNS] = {};
  double last_sum[COLUMNS] = {};
  int tests_run = 0;
  for (int test = 0; test < SIEVE_TESTS; test++) {
    // each test starts from a fresh sieve, as the run's first class does
    sieve.reset();
    sieve = std::make_unique<host_sieve>();
    // Set up for the largest column, so no column asks candidates for more primes than the class
    // was given.
    sieve->init_class(1000000, PERF_EXP, test_k++);
    std::printf(MSG_TEST_ROW, SIEVE_SIZE_LIMIT);
    for (int c = 0; c < COLUMNS; c++) {
      const uint32_t u = column_counts[c];
      // With 10 iterations this falls from 150 calls in the first column to 10 in the last; the
      // rate divides by it, so columns stay comparable.
      const int calls = (COLUMNS - c) * iterations;
      timer_init(&t);
      for (int i = 0; i < calls; i++) sieve->candidates(ktab, tpg, u);
      uint64_t us = timer_diff(&t);
      if (us == 0) us = 1;
      // Candidates per microsecond equal millions per second: 150 calls of 1048576 in one second
      // give 157.3.
      const float rate = static_cast<float>(static_cast<double>(calls) * tpg / static_cast<double>(us));
      // Only the table's last entry after the final call is added, once per test, as the span the
      // sieve covered.
      last_sum[c] += ktab[tpg - 1];
      if (rate > best[c]) best[c] = rate;
      std::printf(MSG_RATE, rate);
      std::fflush(stdout);
    }
    tests_run++;
    // An interrupt here ends the tests after a complete row, and the summary is still printed from
    // tests_run rows.
    if (rs.control.quit != 0) break;
  }

  std::printf(MSG_BEST);
  for (uint32_t u : column_counts) std::printf(MSG_COUNT, u);
  std::printf(MSG_AT_KIB);
  for (int c = 0; c < COLUMNS; c++) std::printf(MSG_COUNT, static_cast<unsigned>(SIEVE_SIZE_LIMIT));
  std::printf(MSG_MAX_RATE);
  for (int c = 0; c < COLUMNS; c++) std::printf(MSG_RATE, best[c]);
  std::printf(MSG_SIEVED_OUT);
  for (int c = 0; c < COLUMNS; c++) {
    const double spanned = last_sum[c];
    // Survivors over span: 3 tests of 1000 candidates whose last entries sum to 12000 give 75%
    // sieved out. A zero sum prints 0 instead of dividing by it.
    const double share = spanned > 0 ? 100.0 * (1.0 - static_cast<double>(tests_run) * tpg / spanned) : 0.0;
    std::printf(MSG_PERCENT, share);
  }
  std::printf("\n\n");
  // Passed as the format itself, so a percent sign added to this text would have to be doubled.
  std::printf(MSG_SOON);
  std::fflush(stdout);
  return 0;
}
