// Blocks with planted known factors through the binders and the real kernels; GMP says what RES must hold.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/run_state.hpp"
#include "engine/tf.hpp"
#include "opencl/device.hpp"
#include "opencl/launch.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

// The device record the program's start-up fills; the tests hand it over as main does.

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

// Known factors f = 2kp + 1 of M(p), 2^b <= f < 2^(b+1), at both ends of each kernel's bit range.
struct known {
  int kernel;
  uint32_t p;
  int32_t b;
  uint64_t k;
};
const known FACTORS[] = {
    {KERNEL_B15_75, 52973993, 60, 11124538552ull},
    {KERNEL_B15_75, 49636667, 66, 1310408012104ull},
    {KERNEL_B15_75, 50752613, 72, 48930580734708ull},
    {KERNEL_63, 3321928097u, 45, 6240ull},
    {KERNEL_63, 54049621, 45, 340911ull},
    {KERNEL_63, 3321931213u, 63, 1963101651ull},
    {KERNEL_BARRETT72, 44517659, 63, 191604006489ull},
    {KERNEL_BARRETT72, 3321931213u, 63, 1963101651ull},
    {KERNEL_BARRETT72, 56598229, 69, 6853366354572ull},
    {KERNEL_71, 3321930817u, 61, 689350739ull},
    {KERNEL_71, 56031433, 61, 29248408116ull},
    {KERNEL_71, 51960119, 71, 36222022824885ull},
    {KERNEL_BARRETT79, 54613901, 64, 176949039783ull},
    {KERNEL_BARRETT79, 3321930587u, 78, 66013404625977ull},
    {KERNEL_BARRETT79, 57564571, 78, 4961509716634860ull},
    {KERNEL_BARRETT92, 54613901, 64, 176949039783ull},
    {KERNEL_BARRETT92, 54379543, 80, 13106033778896592ull},
    {KERNEL_BARRETT92, 3321932423u, 91, 511729020109695685ull},
};

constexpr int STREAMS = 3;
constexpr uint32_t TPG_MAX = 32768;
constexpr uint32_t RES_SENTINEL = 0x5a5a5a5au;

struct block {
  uint64_t k_base;
  std::vector<uint32_t> ktab;
};

// The largest of the first tpg entries: what the launch's arithmetic is chosen from.
uint32_t max_entry(const std::vector<uint32_t>& ktab, uint32_t tpg) {
  return *std::max_element(ktab.begin(), ktab.begin() + std::min<size_t>(tpg, ktab.size()));
}

// A block whose entry j is j, except at the planted positions, which hold the offset of k.
block planted(uint64_t k, uint32_t tpg, std::vector<uint32_t> at, uint32_t preferred_offset) {
  uint64_t n = std::min<uint64_t>(k / 4620, preferred_offset);
  block b{k - 4620 * n, std::vector<uint32_t>(tpg)};
  for (uint32_t j = 0; j < tpg; j++) b.ktab[j] = j;
  for (uint32_t j : at) b.ktab[std::min(j, tpg - 1)] = static_cast<uint32_t>(n);
  return b;
}

std::string mpz_text(const mpz_t v) {
  char* s = mpz_get_str(nullptr, 10, v);
  std::string out = s;
  void (*freefunc)(void*, size_t);
  mp_get_memory_functions(nullptr, nullptr, &freefunc);
  freefunc(s, out.size() + 1);
  return out;
}

// Every entry of the blocks that GMP finds to divide M(p), as decimal text.
std::vector<std::string> oracle(uint32_t p, const std::vector<block>& blocks) {
  std::vector<std::string> found;
  mpz_t f, r, two;
  mpz_inits(f, r, two, nullptr);
  mpz_set_ui(two, 2);
  for (const block& b : blocks) {
    for (uint32_t n : b.ktab) {
      mpz_set_ui(f, b.k_base);
      mpz_add_ui(f, f, uint64_t{4620} * n);
      mpz_mul_ui(f, f, 2 * uint64_t{p});
      mpz_add_ui(f, f, 1);
      mpz_powm_ui(r, two, p, f);
      if (mpz_cmp_ui(r, 1) == 0) found.push_back(mpz_text(f));
    }
  }
  mpz_clears(f, r, two, nullptr);
  return found;
}

std::string res_factor(const uint32_t* w, int bits) {
  mpz_t v;
  mpz_init_set_ui(v, w[0]);
  mpz_mul_2exp(v, v, bits);
  mpz_add_ui(v, v, w[1]);
  mpz_mul_2exp(v, v, bits);
  mpz_add_ui(v, v, w[2]);
  std::string s = mpz_text(v);
  mpz_clear(v);
  return s;
}

class PlantedFactors : public ::testing::Test {
 protected:
  static device_session& dev() { return *session_; }
  static pipeline& ring() { return session_.pipe(); }
  static inline testutil::started_device session_;
  static void SetUpTestSuite() { start(4); }
  static void start(int32_t vector_size) {
    testutil::temp_dir dir;
    testutil::write_file(dir.file(KERNEL_FILE), testutil::read_file(KORVIX_KERNEL_FILE));
    testutil::scoped_cwd cwd(dir.path());
    settings& s = testutil::fresh_settings(test_state);
    s.vector_size = vector_size;
    s.num_streams = STREAMS;
    testutil::capture_output cap;
    int rc = 1;
    session_ = testutil::start_session(test_state, s, TPG_MAX, &rc);
    std::string out = cap.out(), err = cap.err();
    ASSERT_EQ(rc, 0) << out << err;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    session_.reset();
    test_state.device = nullptr;
    ready_ = false;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "device start-up failed"; }

  static void retire(int s) {
    ASSERT_EQ(clWaitForEvents(1, &ring().exec_event[s]()), CL_SUCCESS);
    ring().copy_event[s] = cl::Event();
    ring().exec_event[s] = cl::Event();
  }

  // One class as the per-class pass runs it: blocks go to the streams in turn, a stream is
  // refilled only after its previous block is done. Returns the 32 words of RES.
  static std::vector<uint32_t> run_class(int kernel, uint32_t p, int32_t /*bit_min*/, int32_t bit_max, uint32_t tpg,
                                         const std::vector<block>& blocks) {
    test_state.threads_per_grid = tpg;
    for (int i = 0; i < 32; i++) ring().h_RES[i] = 0;
    ring().h_RES[31] = RES_SENTINEL;
    EXPECT_EQ(clEnqueueWriteBuffer(dev().command_queue(), ring().d_RES(), CL_TRUE, 0, 128, ring().h_RES.get(), 0,
                                   nullptr, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(check_preinit(label_of(kernel)->family, p, bit_max), 0);
    for (size_t i = 0; i < blocks.size(); i++) {
      const int s = static_cast<int>(i % STREAMS);
      if (ring().exec_event[s]() != nullptr) retire(s);
      std::copy(blocks[i].ktab.begin(), blocks[i].ktab.end(), ring().h_ktab[s].get());
      EXPECT_EQ(clEnqueueWriteBuffer(dev().command_queue(), ring().d_ktab[s](), CL_FALSE, 0, tpg * 4,
                                     ring().h_ktab[s].get(), 0, nullptr, &ring().copy_event[s]()),
                CL_SUCCESS);
      const int rc = run_factor_kernel(dev(), ring(), s, p, blocks[i].k_base, max_entry(blocks[i].ktab, tpg),
                                       test_state.threads_per_grid, test_state.gpu_type);
      EXPECT_EQ(rc, 0);
    }
    for (int s = 0; s < STREAMS; s++)
      if (ring().exec_event[s]() != nullptr) retire(s);
    std::vector<uint32_t> res(32, 0);
    EXPECT_EQ(
        clEnqueueReadBuffer(dev().command_queue(), ring().d_RES(), CL_TRUE, 0, 128, res.data(), 0, nullptr, nullptr),
        CL_SUCCESS);
    return res;
  }

  // RES holds the oracle's count and the first min(10, count) of its factors, nothing else.
  static void expect_res(const std::vector<uint32_t>& res, int /*kernel*/, const std::vector<std::string>& want) {
    ASSERT_EQ(res[0], want.size());
    const size_t stored = std::min<size_t>(want.size(), 10);
    std::vector<std::string> got, pool = want;
    for (size_t i = 0; i < stored; i++) {
      std::string f = res_factor(&res[1 + 3 * i], 32);
      auto it = std::find(pool.begin(), pool.end(), f);
      EXPECT_NE(it, pool.end()) << "slot " << i << " holds " << f << ", not a planted factor";
      if (it != pool.end()) pool.erase(it);
    }
    for (size_t w = 1 + 3 * stored; w < 31; w++) EXPECT_EQ(res[w], 0u) << "word " << w;
    EXPECT_EQ(res[31], RES_SENTINEL) << "word 31 is not the kernels'";
  }

  static bool ready_;
};
bool PlantedFactors::ready_ = false;

std::string label(const known& f) {
  return std::string(label_of(f.kernel)->name) + " p=" + std::to_string(f.p) + " b=" + std::to_string(f.b);
}

TEST_F(PlantedFactors, OneFactorPerBlockAcrossStreams) {
  // First entry, last entry, and one inside, each in its own stream with its own k_base.
  const uint32_t tpg = 8192;
  for (const known& f : FACTORS) {
    SCOPED_TRACE(label(f));
    std::vector<block> blocks = {planted(f.k, tpg, {0}, 0), planted(f.k, tpg, {tpg - 1}, tpg - 1),
                                 planted(f.k, tpg, {4097}, 4097)};
    std::vector<std::string> want = oracle(f.p, blocks);
    ASSERT_GE(want.size(), 3u);
    expect_res(run_class(f.kernel, f.p, f.b, f.b + 1, tpg, blocks), f.kernel, want);
  }
}

TEST_F(PlantedFactors, CrowdedClassKeepsTenAndCountsAll) {
  // Neighbouring entries (lanes of one work item), several per block, more than ten in
  // the class, the streams reused, and blocks wider than one work-group.
  const uint32_t tpg = TPG_MAX;
  for (const known& f : FACTORS) {
    SCOPED_TRACE(label(f));
    std::vector<block> blocks = {planted(f.k, tpg, {1, 2, 3}, 500), planted(f.k, tpg, {4, 5000, tpg - 2}, 7),
                                 planted(f.k, tpg, {16383, 16384}, 30000), planted(f.k, tpg, {0, 31, 20000}, 100)};
    std::vector<std::string> want = oracle(f.p, blocks);
    ASSERT_GT(want.size(), 10u);
    expect_res(run_class(f.kernel, f.p, f.b, f.b + 1, tpg, blocks), f.kernel, want);
  }
}

TEST_F(PlantedFactors, NarrowestAndWidestVectors) {
  // The launch geometry (work items = entries / VectorSize) must match how the kernels spread lanes.
  const uint32_t tpg = 8192;
  for (int32_t width : {1, 16}) {
    TearDownTestSuite();
    start(width);
    ASSERT_TRUE(ready_) << "VectorSize " << width;
    for (const known& f : FACTORS) {
      SCOPED_TRACE(label(f) + " VectorSize " + std::to_string(width));
      std::vector<block> blocks = {planted(f.k, tpg, {0, 15, 16}, 0), planted(f.k, tpg, {tpg - 1}, tpg - 1),
                                   planted(f.k, tpg, {4097}, 4097)};
      std::vector<std::string> want = oracle(f.p, blocks);
      ASSERT_GE(want.size(), 5u);
      expect_res(run_class(f.kernel, f.p, f.b, f.b + 1, tpg, blocks), f.kernel, want);
    }
  }
  TearDownTestSuite();
  start(4);
}

TEST_F(PlantedFactors, DistinctFactorsOfOneExponentInOneClass) {
  // Two factors of M(3321928619) at the same bit level, one per stream.
  const uint32_t p = 3321928619u, tpg = 8192;
  std::vector<block> blocks = {planted(7327797, tpg, {1000}, 1000), planted(8892025, tpg, {1500}, 1500)};
  std::vector<std::string> want = oracle(p, blocks);
  ASSERT_EQ(want.size(), 2u);
  ASSERT_NE(want[0], want[1]);
  expect_res(run_class(KERNEL_63, p, 55, 56, tpg, blocks), KERNEL_63, want);
}

// Two sessions built side by side, with different vector widths, each run a
// block of its own while the other is alive: a session holds everything it
// launches with, nothing of it lives in the run state or a global.
TEST(TwoSessions, EachRunsItsOwnVariantWhileTheOtherLives) {
  constexpr uint32_t tpg = 4096;
  struct side {
    run_state rs{};
    settings cfg{};
    testutil::started_device session;
  };
  side sides[2];
  const int32_t widths[2] = {4, 16};
  const settings base = testutil::fresh_settings(test_state);
  for (int i = 0; i < 2; i++) {
    sides[i].cfg = base;
    sides[i].cfg.vector_size = widths[i];
    sides[i].cfg.num_streams = 1;
    testutil::capture_output cap;
    int rc = 1;
    sides[i].session = testutil::start_session(sides[i].rs, sides[i].cfg, tpg, &rc);
    ASSERT_EQ(rc, 0) << cap.out() << cap.err();
  }
  ASSERT_NE(sides[0].session.get(), sides[1].session.get());
  EXPECT_EQ(sides[0].session->vector_size, 4);
  EXPECT_EQ(sides[1].session->vector_size, 16);

  // Each side its own factor, the second side launched first.
  const known picks[2] = {FACTORS[4], FACTORS[13]};
  for (int i : {1, 0}) {
    SCOPED_TRACE("VectorSize " + std::to_string(widths[i]) + ", " + label(picks[i]));
    side& sd = sides[i];
    device_session& dev = *sd.session;
    pipeline& pipe = sd.session.pipe();
    const block b = planted(picks[i].k, tpg, {5, 4000}, 5);
    const std::vector<std::string> want = oracle(picks[i].p, {b});
    ASSERT_EQ(want.size(), 2u);
    for (int w = 0; w < 32; w++) pipe.h_RES[w] = 0;
    pipe.h_RES[31] = RES_SENTINEL;
    ASSERT_EQ(
        clEnqueueWriteBuffer(dev.command_queue(), pipe.d_RES(), CL_TRUE, 0, 128, pipe.h_RES.get(), 0, nullptr, nullptr),
        CL_SUCCESS);
    std::copy(b.ktab.begin(), b.ktab.end(), pipe.h_ktab[0].get());
    ASSERT_EQ(clEnqueueWriteBuffer(dev.command_queue(), pipe.d_ktab[0](), CL_FALSE, 0, tpg * 4, pipe.h_ktab[0].get(), 0,
                                   nullptr, &pipe.copy_event[0]()),
              CL_SUCCESS);
    ASSERT_EQ(run_factor_kernel(dev, pipe, 0, picks[i].p, b.k_base, max_entry(b.ktab, tpg), sd.rs.threads_per_grid,
                                sd.rs.gpu_type),
              0);
    ASSERT_EQ(clWaitForEvents(1, &pipe.exec_event[0]()), CL_SUCCESS);
    std::vector<uint32_t> res(32, 0);
    ASSERT_EQ(clEnqueueReadBuffer(dev.command_queue(), pipe.d_RES(), CL_TRUE, 0, 128, res.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    ASSERT_EQ(res[0], 2u);
    for (int slot = 0; slot < 2; slot++)
      EXPECT_NE(std::find(want.begin(), want.end(), res_factor(&res[1 + 3 * slot], 32)), want.end());
    EXPECT_EQ(res[31], RES_SENTINEL);
  }
  test_state.device = nullptr;
}

}  // namespace
