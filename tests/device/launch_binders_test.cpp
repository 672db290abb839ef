// The argument binders and the launch, against probe kernels that write back what they received.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/run_state.hpp"
#include "engine/tf.hpp"
#include "opencl/device.hpp"
#include "opencl/launch.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

// Work item (0,0) stores its arguments in res; every work item counts itself in res[31].
const char* PROBES = R"CL(
__kernel void korvix_tf(ulong exp, uint4 k_base, __global const uint* k_tab, __global uint* res,
                        __global const uint* ctrl, uint4 f_base, uint4 f_step, ulong loop_word, uint8 plan) {
  if (get_global_id(0) == 0 && get_global_id(1) == 0) {
    res[8] = f_base.s0;
    res[9] = f_step.s0;
    res[10] = (uint)loop_word;
    res[11] = (uint)(loop_word >> 32);
    res[12] = plan.s0;
    res[13] = plan.s7;
    res[0] = (uint)exp;
    res[1] = (uint)(exp >> 32);
    res[2] = k_base.s0;
    res[3] = k_base.s1;
    res[4] = k_base.s2;
    res[5] = k_base.s3;
    res[6] = k_tab[0];
    res[7] = ctrl[0] + 0x5a5a0000u;
    res[18] = (uint)get_global_size(0);
    res[19] = (uint)get_global_size(1);
    res[20] = (uint)get_local_size(0);
    res[21] = (uint)get_local_size(1);
    res[22] = get_work_dim();
  }
  atomic_inc(&res[31]);
}

__kernel void mod_128_64_k(__global uint* r) {}
)CL";

constexpr uint32_t TPG_MAX = 65536;

struct probe {
  uint32_t w[32];
};

class Binders : public ::testing::Test {
 protected:
  static device_session& dev() { return *session_; }
  static pipeline& ring() { return session_.pipe(); }
  static void SetUpTestSuite() {
    testutil::temp_dir dir;
    testutil::write_file(dir.file(KERNEL_FILE), PROBES);
    testutil::scoped_cwd cwd(dir.path());
    settings& s = testutil::fresh_settings(test_state);
    s.vector_size = 4;
    s.num_streams = 3;
    testutil::capture_output cap;
    int rc = 1;
    session_ = testutil::start_session(test_state, s, TPG_MAX, &rc);
    std::string out = cap.out(), err = cap.err();
    ASSERT_EQ(rc, 0) << out << err;
    real_t_ = dev().device_info.max_threads_per_block;
  }
  static void TearDownTestSuite() {
    test_state.threads_per_grid = TPG_MAX;
    session_.reset();
    test_state.device = nullptr;
  }
  void SetUp() override {
    test_state.threads_per_grid = 8192;
    dev().vector_size = 4;
    dev().device_info.max_threads_per_block = real_t_;
    for (int s = 0; s < 3; s++) {
      for (uint32_t j = 0; j < TPG_MAX; j++) ring().h_ktab[s][j] = 1000u * (s + 1) + j;
    }
  }

  // Copies the stream's table as the pass does: non-blocking, event into copy_event.
  static void copy_table(int s) {
    ASSERT_EQ(
        clEnqueueWriteBuffer(dev().command_queue(), ring().d_ktab[s](), CL_FALSE, 0, test_state.threads_per_grid * 4,
                             ring().h_ktab[s].get(), 0, nullptr, &ring().copy_event[s]()),
        CL_SUCCESS);
  }
  static void clear_res() {
    for (int i = 0; i < 32; i++) ring().h_RES[i] = 0;
    ASSERT_EQ(clEnqueueWriteBuffer(dev().command_queue(), ring().d_RES(), CL_TRUE, 0, 128, ring().h_RES.get(), 0,
                                   nullptr, nullptr),
              CL_SUCCESS);
  }
  static probe read_res() {
    probe p{};
    EXPECT_EQ(clFinish(dev().command_queue()), CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(dev().command_queue(), ring().d_RES(), CL_TRUE, 0, 128, p.w, 0, nullptr, nullptr),
              CL_SUCCESS);
    return p;
  }
  static void release_events(int s) {
    ring().copy_event[s] = cl::Event();
    ring().exec_event[s] = cl::Event();
  }

  // One block of stream s through the program's launch; returns its result.
  static int bind(uint32_t exp, uint64_t k, int s) {
    return run_factor_kernel(dev(), ring(), s, exp, k, 1000u * (s + 1) + test_state.threads_per_grid - 1,
                             test_state.threads_per_grid, test_state.gpu_type);
  }

  static probe launch(uint32_t exp, uint64_t k, int s, std::string* err = nullptr) {
    clear_res();
    copy_table(s);
    testutil::capture_output cap;
    int rc = bind(exp, k, s);
    if (err) *err = cap.err();
    EXPECT_EQ(rc, 0) << cap.err();
    probe p = read_res();
    release_events(s);
    return p;
  }

  static void expect_saw(const probe& p, uint64_t exp, uint64_t k, int s) {
    EXPECT_EQ(p.w[0], static_cast<uint32_t>(exp));
    EXPECT_EQ(p.w[1], static_cast<uint32_t>(exp >> 32));
    EXPECT_EQ(p.w[2], static_cast<uint32_t>(k));
    EXPECT_EQ(p.w[3], static_cast<uint32_t>(k >> 32));
    EXPECT_EQ(p.w[4], 0u);
    EXPECT_EQ(p.w[5], 0u);
    EXPECT_EQ(p.w[6], 1000u * (s + 1)) << "the stream's own table";
    EXPECT_EQ(p.w[7], 0x5a5a0000u) << "the control block, zero";
  }

  static uint32_t real_t_;
  static inline testutil::started_device session_;
};

uint32_t Binders::real_t_ = 0;

// Every argument is bound on every launch, so a block never sees a value of
// the block or class before it.
TEST_F(Binders, EveryArgumentOnEveryLaunch) {
  const uint64_t k1 = (uint64_t{1} << 60) + 5, k2 = 0x123456789abcdefull;
  std::string err;
  probe p = launch(1000003, k1, 0, &err);
  EXPECT_EQ(err, "");
  expect_saw(p, 1000003, k1, 0);
  p = launch(66362159, k2, 1);
  expect_saw(p, 66362159, k2, 1);
  p = launch(1000003, k2, 2);
  expect_saw(p, 1000003, k2, 2);
}

// The exponent travels as 64 bits and k_base as four limbs: what the binder
// is given arrives whole.
TEST_F(Binders, WideArgumentsArriveWhole) {
  clear_res();
  copy_table(0);
  ASSERT_EQ(clWaitForEvents(1, &ring().copy_event[0]()), CL_SUCCESS);
  factor_args a;
  a.exp = 0x1234567800000003ull;
  a.k_base.s[0] = 1;
  a.k_base.s[1] = 2;
  a.k_base.s[2] = 3;
  a.k_base.s[3] = 4;
  a.k_tab = ring().d_ktab[0]();
  a.res = ring().d_RES();
  a.ctrl = ring().factor_ctrl();
  a.f_base.s[0] = 5;
  a.f_step.s[0] = 6;
  a.loop_word = 0x8765432100000007ull;
  a.plan.s[0] = 8;
  a.plan.s[7] = 9;
  ASSERT_EQ(bind_factor_args(dev().factor_kernel[FEED_HOST], a), 0);
  const size_t global[2] = {64, 1}, local[2] = {64, 1};
  ASSERT_EQ(clEnqueueNDRangeKernel(dev().command_queue(), dev().factor_kernel[FEED_HOST](), 2, nullptr, global, local,
                                   0, nullptr, nullptr),
            CL_SUCCESS);
  probe p = read_res();
  EXPECT_EQ(p.w[0], 3u);
  EXPECT_EQ(p.w[1], 0x12345678u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(p.w[2 + i], static_cast<uint32_t>(i + 1));
  // the launch's values after them, the loop word whole and the plan's last word in place
  EXPECT_EQ(p.w[8], 5u);
  EXPECT_EQ(p.w[9], 6u);
  EXPECT_EQ(p.w[10], 7u);
  EXPECT_EQ(p.w[11], 0x87654321u);
  EXPECT_EQ(p.w[12], 8u);
  EXPECT_EQ(p.w[13], 9u);
  release_events(0);
}

TEST_F(Binders, FailuresStopBeforeTheLaunch) {
  // Without a kernel object the first argument fails and nothing after it is tried.
  cl::Kernel real = dev().factor_kernel[FEED_HOST];
  dev().factor_kernel[FEED_HOST] = cl::Kernel();
  ring().exec_event[0] = cl::Event();
  {
    testutil::capture_output cap;
    EXPECT_EQ(bind(1000003, 5, 0), 1);
    EXPECT_EQ(cap.err(), "Error -48: Setting kernel argument. (exp)\n");
  }
  EXPECT_EQ(ring().exec_event[0](), nullptr) << "nothing launched";
  dev().factor_kernel[FEED_HOST] = real;

  // A launch the driver refuses (work group larger than the device allows).
  dev().device_info.max_threads_per_block = 2 * real_t_;
  test_state.threads_per_grid = 8 * real_t_;
  clear_res();
  copy_table(1);
  testutil::capture_output cap;
  int rc = bind(1000003, 5, 1);
  std::string err = cap.err();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err, "Error -54: Enqueuing kernel(clEnqueueNDRangeKernel), stream 1\n");
  EXPECT_EQ(read_res().w[31], 0u);
  release_events(1);
}

TEST_F(Binders, WorkSizes) {
  struct row {
    uint32_t tpg;
    int32_t vec;
    uint32_t t;  // 0: the device's own
    uint32_t g0, g1, items;
  };
  const uint32_t dev_t = real_t_;
  ASSERT_EQ(dev_t, 4096u) << "the rows below assume the CPU driver's 4096";
  const row rows[] = {
      {8192, 4, 0, 2048, 1, 2048},        // N <= T: one group of N
      {65536, 4, 0, 4096, 4, 16384},      // N > T: N / T groups of T
      {65536, 16, 0, 4096, 1, 4096},      // N == T
      {12500, 1, 1000, 1000, 12, 12000},  // N mod T items are not launched
  };
  for (const row& r : rows) {
    test_state.threads_per_grid = r.tpg;
    dev().vector_size = r.vec;  // as if built with it
    dev().device_info.max_threads_per_block = r.t ? r.t : dev_t;
    probe p = launch(1000003, 5, 0);
    EXPECT_EQ(p.w[22], 2u);
    EXPECT_EQ(p.w[18], r.g0) << r.tpg << "/" << r.vec;
    EXPECT_EQ(p.w[19], r.g1) << r.tpg << "/" << r.vec;
    EXPECT_EQ(p.w[20], r.g0);
    EXPECT_EQ(p.w[21], 1u);
    EXPECT_EQ(p.w[31], r.items);
  }
}

TEST_F(Binders, KernelWaitsForItsTableCopy) {
  cl_int st;
  cl_event gate = clCreateUserEvent(dev().context(), &st);
  ASSERT_EQ(st, CL_SUCCESS);
  clear_res();
  ring().copy_event[2] = cl::Event(gate);  // the session's slot owns it now
  ASSERT_EQ(bind(1000003, 7, 2), 0);
  ASSERT_NE(ring().exec_event[2](), nullptr);
  // Give an unwired launch every chance to run.
  cl_int status = CL_QUEUED;
  for (int i = 0; i < 20 && status != CL_COMPLETE; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clGetEventInfo(ring().exec_event[2](), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
  }
  EXPECT_NE(status, CL_COMPLETE) << "kernel ran before its table copy finished";
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ring().exec_event[2]()), CL_SUCCESS);
  probe p = read_res();
  EXPECT_EQ(p.w[31], 8192u / 4);
  EXPECT_EQ(p.w[0], 1000003u);
  release_events(2);
}

}  // namespace
