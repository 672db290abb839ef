// mod_128_64_k against 128-bit host arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/run_state.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"
#include "support/test_util.hpp"

namespace {

// A word the kernel leaves alone still holds this after a run, which tells it from a word the
// kernel wrote.
constexpr uint32_t SENTINEL = 0xA5A5A5A5u;
// Two words for each of 32 work items, the largest count a test launches and the number of pairs
// it reads back.
constexpr size_t WORDS = 64;

class Mod12864 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clh::device& dev = clh::shared_device();
    ASSERT_TRUE(dev.ok()) << dev.error;
    kernel_variant v;
    v.optimize = false;
    v.werror = true;
    prog_ = std::make_unique<clh::program>(dev, testutil::read_file(KORVIX_KERNEL_FILE), build_options(v));
    ASSERT_TRUE(prog_->ok()) << "build failed " << prog_->status << "\n" << prog_->log;
    cl_int st = CL_SUCCESS;
    kernel_ = prog_->kernel("mod_128_64_k", &st);
    ASSERT_EQ(st, CL_SUCCESS);
    buf_ = std::make_unique<clh::buffer>(dev, WORDS * 4);
  }
  // The kernel is let go before the program it came from, and none of the three waits for static
  // destruction at exit.
  static void TearDownTestSuite() {
    buf_.reset();
    kernel_ = cl::Kernel();
    prog_.reset();
  }

  // Runs the kernel with `items` work items and returns all WORDS words.
  static std::vector<uint32_t> run(uint64_t hi, uint64_t lo, uint64_t q, float qr, size_t items = 15) {
    clh::device& dev = clh::shared_device();
    // The buffer is shared by all tests, so it is refilled on every call; otherwise a result left
    // by an earlier run could pass for a new one.
    std::vector<uint32_t> words(WORDS, SENTINEL);
    EXPECT_EQ(buf_->write(dev, words.data()), CL_SUCCESS);
    cl_uint failed = 0;
    EXPECT_EQ(set_args_in_order(kernel_, &failed, cl_ulong{hi}, cl_ulong{lo}, cl_ulong{q}, qr, buf_->mem(), cl_int{0}),
              CL_SUCCESS)
        << "argument " << failed;
    const size_t global[2] = {items, 1};
    EXPECT_EQ(clh::run(dev, kernel_, 2, global, nullptr), CL_SUCCESS);
    EXPECT_EQ(buf_->read(dev, words.data()), CL_SUCCESS);
    return words;
  }

  // A single work item is enough for a value check: its low half is read from word 0, its high
  // half from word 1.
  static uint64_t remainder(uint64_t hi, uint64_t lo, uint64_t q, float qr) {
    std::vector<uint32_t> w = run(hi, lo, q, qr, 1);
    return (uint64_t)w[1] << 32 | w[0];
  }

  static uint64_t oracle(uint64_t hi, uint64_t lo, uint64_t q) {
    unsigned __int128 x = (unsigned __int128)hi << 64 | lo;
    return (uint64_t)(x % q);
  }

  // The factor 0.9998 keeps the result below 1/q even after rounding to float, whose relative
  // error is about 6e-8 against a margin of 2e-4.
  static float reciprocal(uint64_t q) { return (float)(0.9998f / (double)q); }

  static inline std::unique_ptr<clh::program> prog_;
  static inline cl::Kernel kernel_;
  static inline std::unique_ptr<clh::buffer> buf_;
};

TEST_F(Mod12864, FunctionTestConstantsGiveTheirRemainder) {
  // 10 * 2^64 + 25 mod 3 * 2^23, with the reciprocal the function test passes.
  const double factor = (double)0.9998f;
  const float qr = (float)(factor / 25165824.0);
  EXPECT_FLOAT_EQ(qr, 3.9728484e-08f);
  // 2^64 mod 3 * 2^23 is 2^23 * (2^41 mod 3) = 2 * 2^23. Ten times that leaves 20 mod 3 = 2, so
  // again 2 * 2^23 = 16777216, and adding 25 gives 16777241.
  EXPECT_EQ(remainder(10, 25, 25165824, qr), 16777241u);
  EXPECT_EQ(oracle(10, 25, 25165824), 16777241u);
}

TEST_F(Mod12864, EdgeValuesMatchHostArithmetic) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct edge {
    uint64_t hi, lo, q;
  } cases[] = {
      {0, 0, 1},
      {max, max, 1},
      {max, max, 2},
      {0, 5, 7},                          // already reduced
      {0, 7, 7},                          // x = q
      {0, 13, 7},                         // x just below 2q
      {max, max, 3},                      // largest quotient
      {max, max, (1ull << 63) - 1},       // largest q of the documented range
      {max, max, 1ull << 62},             // power of two
      {1ull << 62, 0, (1ull << 62) + 1},  // hi below q
      {12345, 0, 12345},                  // hi = q: high half vanishes
      {max, max, max},                    // q above the documented range still exact
      {max - 1, 3, (1ull << 63) + 5},
      {0, max, 1ull << 32},
      {0x0123456789abcdefull, 0xfedcba9876543210ull, 1000000007},
  };
  for (const edge& c : cases) {
    EXPECT_EQ(remainder(c.hi, c.lo, c.q, reciprocal(c.q)), oracle(c.hi, c.lo, c.q))
        << c.hi << ":" << c.lo << " mod " << c.q;
  }
}

TEST_F(Mod12864, RandomOperandsOfEverySizeMatchHostArithmetic) {
  std::mt19937_64 rng(20240611);
  for (int bits = 1; bits <= 64; bits++) {
    for (int rep = 0; rep < 6; rep++) {
      // The shift runs from 63 down to 0, never the undefined 64. Forcing the top bit then gives q
      // exactly `bits` bits; at 64 that bit is left to chance, so only there could q be zero.
      uint64_t q = rng() >> (64 - bits);
      if (bits < 64) q |= 1ull << (bits - 1);
      if (q == 0) q = 1;
      const uint64_t hi = rng() >> (rng() % 64), lo = rng();
      EXPECT_EQ(remainder(hi, lo, q, reciprocal(q)), oracle(hi, lo, q)) << hi << ":" << lo << " mod " << q;
    }
  }
}

TEST_F(Mod12864, WrongReciprocalStillGivesExactRemainder) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct op {
    uint64_t hi, lo, q;
  } ops[] = {{max, max, 1000003}, {77, 123456789, (1ull << 40) + 15}, {0, 999, 10}, {5, 0, 3}};
  for (const op& o : ops) {
    const float exact = (float)(1.0 / (double)o.q);
    // The reciprocal must not influence the result: zero, negative, far too small or large,
    // infinite and NaN values all have to give the same remainder as the plainly rounded 1/q at
    // the end.
    const float wrong[] = {0.0f,         -exact,      2.0f * exact,  1.5f * exact, exact * 1e-6f,
                           exact * 1e6f, 1.0f / 0.0f, std::nanf(""), exact};
    for (float qr : wrong) {
      EXPECT_EQ(remainder(o.hi, o.lo, o.q, qr), oracle(o.hi, o.lo, o.q)) << "qr " << qr << " q " << o.q;
    }
  }
}

// With 32 items, words 0 to 29 hold 15 remainders and words 30 to 63 keep the sentinel; with 3
// items the sentinel starts at word 6. The remainder fits in 32 bits, so each written high word is
// 0.
TEST_F(Mod12864, ItemsFromFifteenOnWriteNothing) {
  const uint64_t r = oracle(10, 25, 25165824);
  for (size_t items : {size_t(3), size_t(15), size_t(32)}) {
    std::vector<uint32_t> w = run(10, 25, 25165824, reciprocal(25165824), items);
    for (size_t g = 0; g < 32; g++) {
      const bool written = g < items && g < 15;
      EXPECT_EQ(w[2 * g], written ? (uint32_t)r : SENTINEL) << "items " << items << " word " << 2 * g;
      EXPECT_EQ(w[2 * g + 1], written ? (uint32_t)(r >> 32) : SENTINEL) << "items " << items;
    }
  }
}

// Both words must read all ones, a value no real remainder can take, since r < q <= 2^64 - 1.
TEST_F(Mod12864, ZeroModulusIsMarkedNotDivided) {
  std::vector<uint32_t> w = run(1, 2, 0, 0.0f, 1);
  EXPECT_EQ(w[0], 0xFFFFFFFFu);
  EXPECT_EQ(w[1], 0xFFFFFFFFu);
}

}  // namespace
