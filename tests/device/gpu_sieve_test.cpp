// The device sieve against a host oracle built on GMP: every offset it names
// is free of the device primes, every offset it skips has such a divisor.
#include "opencl/gpu_sieve.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/run_state.hpp"
#include "engine/tf.hpp"
#include "opencl/device.hpp"
#include "opencl/streams.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

// The device record the program's start-up fills; the tests hand it over as main does.

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

// No test asks for more candidates than this in one block; the session is started with this count
// and TearDown puts it back after each test.
constexpr uint32_t MAX_THREADS = 40000;

// The first GPU_SIEVE_KERNEL_PRIMES primes from 13, by a plain sieve.
std::vector<uint32_t> device_primes() {
  std::vector<bool> composite(100000, false);
  std::vector<uint32_t> out;
  for (uint32_t i = 2; i < composite.size() && out.size() < GPU_SIEVE_KERNEL_PRIMES; i++) {
    if (composite[i]) continue;
    // The 64-bit index matters from i = 65537 on, where i * i no longer fits in 32 bits.
    for (uint64_t j = (uint64_t)i * i; j < composite.size(); j += i) composite[j] = true;
    // 2, 3, 5, 7 and 11 are sieved with but not returned. They divide 4620, so whether one of them
    // divides f(n) is the same for every n of a class, and first_hit could not invert its step
    // modulo them.
    if (i >= 13) out.push_back(i);
  }
  return out;
}

// f(n) = 2 (k_min + 4620 n) exp + 1
void candidate(mpz_t f, uint32_t exp, uint64_t k_min, uint64_t n) {
  mpz_set_ui(f, (unsigned long)k_min);
  mpz_t t;
  mpz_init_set_ui(t, (unsigned long)n);
  mpz_mul_ui(t, t, 4620);
  mpz_add(f, f, t);
  // 2ul widens the product: twice the exponent 3321928097 is 6643856194, more than 32 bits hold.
  mpz_mul_ui(f, f, 2ul * exp);
  mpz_add_ui(f, f, 1);
  mpz_clear(t);
}

// The smallest n >= 0 with q | f(n), or GPU_SIEVE_UNUSED when q takes no part.
uint32_t first_hit(uint32_t q, uint32_t exp, uint64_t k_min) {
  // Without the first test a prime candidate could be removed by itself: exp 1031 with k = 1 gives
  // f = 2063. Since f is above exp, a q below exp can only be a proper divisor. If q divides exp,
  // f(n) is 1 mod q for every n and there is no hit to find.
  if (q >= exp || exp % q == 0) return GPU_SIEVE_UNUSED;
  mpz_t f0, step, m, n;
  mpz_inits(f0, step, m, n, nullptr);
  candidate(f0, exp, k_min, 0);
  mpz_set_ui(step, 2ul * 4620 * exp);
  mpz_set_ui(m, q);
  // f(n) is f(0) + n * step, so the hit is n = -f(0) / step mod q. For q = 13, exp = 1031, k_min =
  // 1: f(0) = 2063 is 9 mod 13, the step is 1 mod 13, so n = -9 mod 13 = 4, and f(4) = 38107823 =
  // 13 * 2931371. The inverse exists because q is a prime from 13 up that does not divide exp.
  EXPECT_NE(mpz_invert(step, step, m), 0);
  mpz_neg(f0, f0);
  mpz_mul(n, f0, step);
  // mpz_mod never returns a negative value, so the negated f(0) still yields an n from 0 to q - 1.
  mpz_mod(n, n, m);
  const uint32_t r = (uint32_t)mpz_get_ui(n);
  mpz_clears(f0, step, m, n, nullptr);
  return r;
}

// removed[n] for n < span: some device prime below exp divides f(n).
std::vector<bool> oracle(const std::vector<uint32_t>& primes, uint32_t exp, uint64_t k_min, uint64_t span) {
  std::vector<bool> removed(span, false);
  for (uint32_t q : primes) {
    const uint32_t h = first_hit(q, exp, k_min);
    if (h == GPU_SIEVE_UNUSED) continue;
    for (uint64_t n = h; n < span; n += q) removed[n] = true;
  }
  return removed;
}

// All tests of the suite share one device session. A test may change the candidate count and the
// recorded work-group limit, and TearDown restores both, so the tests do not depend on their
// order.
class GpuSieve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::temp_dir();
    testutil::write_file(dir_->file(KERNEL_FILE), testutil::read_file(KORVIX_KERNEL_FILE));
    testutil::scoped_cwd cwd(dir_->path());
    settings& s = testutil::fresh_settings(test_state);
    s.vector_size = 4;
    s.sieve_on_gpu = 1;
    // With one stream, slot 0 of the ring's arrays is the one the tests read.
    s.num_streams = 1;
    testutil::capture_output cap;
    int rc = 1;
    session_ = testutil::start_session(test_state, s, MAX_THREADS, &rc);
    const std::string out = cap.out(), err = cap.err();
    ASSERT_EQ(rc, 0) << out << err;
    // Kept before any test overrides the limit, as TearDown needs the device's own value.
    real_t_ = dev().device_info.max_threads_per_block;
    primes_ = device_primes();
    ASSERT_EQ(primes_.size(), GPU_SIEVE_KERNEL_PRIMES);
  }
  static void TearDownTestSuite() {
    session_.reset();
    test_state.device = nullptr;
    delete dir_;
  }
  static device_session& dev() { return *session_; }
  static pipeline& ring() { return session_.pipe(); }
  static inline testutil::started_device session_;

  void TearDown() override {
    dev().device_info.max_threads_per_block = real_t_;
    test_state.threads_per_grid = MAX_THREADS;
  }

  // The vectors are copies of the host buffers, so a test can still compare an earlier block after
  // a later run has overwritten them. save[0] is the number of offsets consumed and save[3] the
  // number of survivors asked for.
  struct block {
    int init_rc, run_rc;
    uint64_t k_after;
    std::vector<uint32_t> mult, ktab, save;
    std::string out;
  };

  // gpu_sieve_init (unless continuing) and one gpu_sieve_run with threads candidates.
  static block sieve(uint32_t exp, uint64_t k_min, uint32_t threads, bool init = true) {
    block b;
    test_state.threads_per_grid = threads;
    b.k_after = k_min;
    gpu_sieve_io io;
    io.sieve = dev().debug_sieve.get();
    io.max_threads_per_block = dev().device_info.max_threads_per_block;
    io.threads_per_grid = threads;
    io.ktab = ring().h_ktab[0].get();
    io.mult = ring().h_k_mult.get();
    io.save = ring().h_savestate.get();
    testutil::capture_output cap;
    b.init_rc = init ? gpu_sieve_init(io, exp, k_min) : 0;
    // Copied before the run, because the run rewrites these words for the k_min that follows the
    // block.
    b.mult.assign(ring().h_k_mult.get(), ring().h_k_mult.get() + 256);
    // k_after goes in as the start of the block and comes back as the start of the next one.
    b.run_rc = gpu_sieve_run(io, b.k_after);
    b.out = cap.out();
    b.ktab.assign(ring().h_ktab[0].get(), ring().h_ktab[0].get() + threads);
    b.save.assign(ring().h_savestate.get(), ring().h_savestate.get() + 4);
    return b;
  }

  // The block against the oracle: survivors named in order, nothing skipped.
  static void check_block(const block& b, uint32_t exp, uint64_t k_min, uint32_t threads) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(b.init_rc, 0);
    ASSERT_EQ(b.run_rc, 0);
    const uint32_t consumed = b.save[0];
    ASSERT_GT(consumed, 0u);
    EXPECT_EQ(b.save[3], threads);
    EXPECT_EQ(b.k_after, k_min + 4620ull * consumed);
    // The oracle covers just the consumed offsets, so its survivors must number exactly threads:
    // one more means the device skipped a survivor, one less that it named a removed offset.
    std::vector<bool> removed = oracle(primes_, exp, k_min, consumed);
    std::vector<uint32_t> expect;
    for (uint32_t n = 0; n < consumed; n++)
      if (!removed[n]) expect.push_back(n);
    ASSERT_EQ(expect.size(), threads) << "survivors up to the consumed offset";
    for (uint32_t i = 0; i < threads; i++) {
      ASSERT_EQ(b.ktab[i], expect[i]) << "entry " << i << " exp " << exp << " k_min " << k_min;
    }
    // The block ends right after its last survivor, so the next one starts with neither a gap nor
    // an overlap.
    EXPECT_EQ(b.ktab.back() + 1, consumed);
  }

  static inline testutil::temp_dir* dir_ = nullptr;
  static inline uint32_t real_t_ = 0;
  static inline std::vector<uint32_t> primes_;
};

// The expected count is the largest multiple of the limit that is at most 256, or 256 for larger
// limits: 100 gives 200, 7 gives 36 * 7 = 252.
TEST(GpuSieveMultWords, FollowTheDeviceLimit) {
  struct row {
    uint32_t t, w;
  } rows[] = {{4096, 256}, {1024, 256}, {256, 256}, {255, 255}, {100, 200}, {64, 256}, {7, 252}, {1, 256}};
  for (const row& r : rows) EXPECT_EQ(gpu_sieve_mult_words(r.t), r.w) << r.t;
}

// With exp 1031 the entries from index 167 on, where the primes reach 1031, must be
// GPU_SIEVE_UNUSED. The last class has a k_min far beyond 32 bits.
TEST_F(GpuSieve, InitStoresFirstHitOfEveryPrime) {
  struct cls {
    uint32_t exp;
    uint64_t k_min;
  } classes[] = {{66362159, 2}, {1031, 1}, {2147483647, 4294967296ull * 4620 + 4619}};
  for (const cls& c : classes) {
    block b = sieve(c.exp, c.k_min, 100);
    ASSERT_EQ(b.init_rc, 0);
    for (uint32_t j = 0; j < 256; j++) {
      EXPECT_EQ(b.mult[j], first_hit(primes_[j], c.exp, c.k_min)) << "prime " << primes_[j] << " exp " << c.exp;
    }
  }
}

TEST_F(GpuSieve, BlockHoldsExactlyTheSurvivors) {
  // Large exponent (all device primes), a small one (only primes below it),
  // a k_min whose block crosses 2^32, and a 64-bit k_min.
  struct cls {
    uint32_t exp;
    // The fourth row starts at k = 4294964537, so offset 1, at 4294969157, is already past 2^32 =
    // 4294967296.
    uint64_t k_min;
    uint32_t threads;
  } classes[] = {{66362159, 2, MAX_THREADS},
                 {10007, 4620 * 3 + 1121, 30001},
                 {1031, 1, 5000},
                 {3321928097u, 4294967000ull - 4294967000ull % 4620 + 17, 20000},
                 {1000003, (1ull << 60) - ((1ull << 60) % 4620) + 4615, 1}};
  for (const cls& c : classes) {
    block b = sieve(c.exp, c.k_min, c.threads);
    check_block(b, c.exp, c.k_min, c.threads);
  }
}

TEST_F(GpuSieve, NoPrimeCandidateIsRemoved) {
  // Small exponent and k: many candidates are primes of the size of the sieve primes.
  const uint32_t exp = 1031, threads = 3000;
  const uint64_t k_min = 1;
  block b = sieve(exp, k_min, threads);
  ASSERT_EQ(b.run_rc, 0);
  std::vector<bool> named(b.save[0], false);
  for (uint32_t n : b.ktab) named[n] = true;
  mpz_t f;
  mpz_init(f);
  int primes_seen = 0;
  for (uint32_t n = 0; n < b.save[0]; n++) {
    candidate(f, exp, k_min, n);
    // Zero means certainly composite; any other result counts as prime here.
    if (mpz_probab_prime_p(f, 25) == 0) continue;
    primes_seen++;
    EXPECT_TRUE(named[n]) << "prime candidate at offset " << n << " removed";
  }
  mpz_clear(f);
  // Guards against passing merely because hardly any prime was met.
  EXPECT_GT(primes_seen, 100);
}

TEST_F(GpuSieve, NextRunContinuesWhereTheBlockEnded) {
  const uint32_t exp = 77232917, threads = 25000;
  const uint64_t k_min = 4620 * 1000 + 8;
  block first = sieve(exp, k_min, threads);
  check_block(first, exp, k_min, threads);
  const uint64_t k_next = first.k_after;
  // k_mult now describes the class from k_next on.
  for (uint32_t j = 0; j < 256; j++) EXPECT_EQ(ring().h_k_mult[j], first_hit(primes_[j], exp, k_next)) << j;
  // Without init this run relies on the state the first one left, so no other sieve call may come
  // between them. A block that consumed c offsets moves a prime's first hit h to (h - c) mod q.
  block second = sieve(exp, k_next, threads, false);
  check_block(second, exp, k_next, threads);
}

TEST_F(GpuSieve, SmallWorkGroupsGiveTheSameBlock) {
  const uint32_t exp = 66362159, threads = 12345;
  const uint64_t k_min = 4620 * 77 + 3;
  block reference = sieve(exp, k_min, threads);
  check_block(reference, exp, k_min, threads);
  for (uint32_t t : {64u, 100u, 7u}) {
    // Only the recorded limit changes, which sieve() passes on; the grouping may alter the dumped
    // word count but not the survivors.
    dev().device_info.max_threads_per_block = t;
    block b = sieve(exp, k_min, threads);
    EXPECT_EQ(b.ktab, reference.ktab) << "T " << t;
    EXPECT_EQ(b.save, reference.save) << "T " << t;
    const uint32_t w = gpu_sieve_mult_words(t);
    EXPECT_NE(b.out.find("mult (" + std::to_string(w) + "): "), std::string::npos) << b.out.substr(0, 300);
  }
}

TEST_F(GpuSieve, ConsoleDumpsAndSummary) {
  const uint32_t exp = 66362159, threads = 1000;
  // k_min is 4294063619, so offset 196 is the first past 2^32, and a block of 1000 survivors must
  // reach it.
  const uint64_t k_min = 4620ull * 929450 + 4619;  // block crosses 2^32
  block b = sieve(exp, k_min, threads);
  ASSERT_EQ(b.run_rc, 0);
  ASSERT_GT(b.k_after, 4294967296ull);
  const std::string head =
      "sieve init exec status: 0\nsieve init exec status: 0\nmult (256): " + std::to_string(b.mult[0]) + " " +
      std::to_string(b.mult[1]) + " ";
  EXPECT_EQ(b.out.compare(0, head.size(), head), 0) << b.out.substr(0, 200);
  // Run: ktab, mult, save, summary, in that order.
  const size_t ktab = b.out.find("\nktab (1000): " + std::to_string(b.ktab[0]) + " ");
  ASSERT_NE(ktab, std::string::npos);
  EXPECT_NE(b.out.find("\nmult (256): ", ktab), std::string::npos);
  const std::string save = "\nsave (4): " + std::to_string(b.save[0]) + " " + std::to_string(b.save[1]) + " " +
                           std::to_string(b.save[2]) + " 1000 \n";
  EXPECT_NE(b.out.find(save), std::string::npos) << b.out.substr(b.out.size() - 300);
  const std::string summary = "Sieved " + std::to_string(b.save[0]) +
                              " FC's to receive 1000. New k_min = " + std::to_string(k_min + 4620ull * b.save[0]) +
                              ".\n";
  // Compared at the very end of the output, so nothing may be printed after the summary.
  EXPECT_EQ(b.out.substr(b.out.size() - summary.size()), summary);
  // Every device prime takes part for a large exponent.
  EXPECT_EQ(b.save[1], GPU_SIEVE_KERNEL_PRIMES);
  // save[1] counts the primes that take part and save[2] is the largest of them.
  EXPECT_EQ(b.save[2], primes_.back());
  EXPECT_EQ(ring().copy_event[0](), nullptr);
}

}  // namespace
