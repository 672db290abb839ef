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
#include "opencl/streams.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

// The device record the program's start-up fills; the tests hand it over as main does.
static device_context test_device;

namespace {

// Work item (0,0) stores its arguments in res; every work item counts itself in res[31].
// Rows 3 and 7 take no argument 6 (7 to provoke the bit_min warning).
const char* PROBES = R"CL(
typedef struct { uint w[3]; } k3_t;
typedef struct { uint w[5]; } k5_t;
typedef struct { uint w[8]; } b8_t;

void store(uint exp, const uint* kb, int nk, __global const uint* k_tab, int shiftcount, b8_t b, int bit,
           __global uint* res) {
  if (get_global_id(0) == 0 && get_global_id(1) == 0) {
    res[0] = exp;
    for (int i = 0; i < 5; i++) res[1 + i] = i < nk ? kb[i] : 0xeeeeeeeeu;
    res[6] = k_tab[0];
    res[8] = (uint)shiftcount;
    for (int i = 0; i < 8; i++) res[9 + i] = b.w[i];
    res[17] = (uint)bit;
    res[18] = (uint)get_global_size(0);
    res[19] = (uint)get_global_size(1);
    res[20] = (uint)get_local_size(0);
    res[21] = (uint)get_local_size(1);
    res[22] = get_work_dim();
  }
  atomic_inc(&res[31]);
}

#define PROBE3(name)                                                                                          \
  __kernel void name(uint exp, k3_t k_base, __global const uint* k_tab, int shiftcount, b8_t b,             \
                     __global uint* res, int bit) {                                                          \
    uint kb[3] = {k_base.w[0], k_base.w[1], k_base.w[2]};                                                    \
    store(exp, kb, 3, k_tab, shiftcount, b, bit, res);                                                       \
  }
#define PROBE3_NO_BIT(name)                                                                                   \
  __kernel void name(uint exp, k3_t k_base, __global const uint* k_tab, int shiftcount, b8_t b,             \
                     __global uint* res) {                                                                   \
    uint kb[3] = {k_base.w[0], k_base.w[1], k_base.w[2]};                                                    \
    store(exp, kb, 3, k_tab, shiftcount, b, -12345, res);                                                    \
  }

PROBE3_NO_BIT(korvix_cl_71)
PROBE3_NO_BIT(korvix_cl_63)
PROBE3(korvix_cl_barrett72)
PROBE3(korvix_cl_barrett79)
PROBE3_NO_BIT(korvix_cl_barrett92)

__kernel void barrett15_75(uint exp, k5_t k_base, __global const uint* k_tab, int shiftcount, b8_t b,
                           __global uint* res, int bit_max) {
  uint kb[5] = {k_base.w[0], k_base.w[1], k_base.w[2], k_base.w[3], k_base.w[4]};
  store(exp, kb, 5, k_tab, shiftcount, b, bit_max, res);
}

__kernel void mod_128_64_k(__global uint* r) {}
__kernel void korvix_cl_barrett79_ns(__global uint* r) {}
__kernel void barrett15_60(__global uint* r) {}
)CL";

constexpr uint32_t TPG_MAX = 65536;

struct class_args {
  uint32_t exp;
  uint64_t k;
  int32_t shiftcount;
  uint32_t b[8];
  int32_t bit;  // bit_max (15-bit family) or bit_min - 63
};

struct probe {
  uint32_t w[32];
};

class Binders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::temp_dir dir;
    testutil::write_file(dir.file(KERNEL_FILE), PROBES);
    testutil::scoped_cwd cwd(dir.path());
    testutil::fresh_settings(g_state);
    testutil::test_settings().vector_size = 4;
    g_state.gpu_type = 0;
    testutil::test_settings().sieve_on_gpu = 0;
    testutil::test_settings().small_exp = 0;
    testutil::capture_output cap;
    g_state.device = &test_device;
    int rc = init_CL(g_state, 11);
    std::string out = cap.out(), err = cap.err();
    ASSERT_EQ(rc, 0) << out << err;
    testutil::test_settings().num_streams = 3;
    g_state.threads_per_grid = TPG_MAX;
    ASSERT_EQ(init_CLstreams(g_state), 0);
    real_t_ = test_device.device_info.max_threads_per_block;
  }
  static void TearDownTestSuite() {
    g_state.threads_per_grid = TPG_MAX;
    test_device.device_info.max_threads_per_block = real_t_;
    EXPECT_EQ(opencl_cleanup(g_state), 0);
  }
  void SetUp() override {
    g_state.threads_per_grid = 8192;
    testutil::test_settings().vector_size = 4;
    test_device.device_info.max_threads_per_block = real_t_;
    test_device.class_args_pending = 1;
    for (int s = 0; s < 3; s++) {
      for (uint32_t j = 0; j < TPG_MAX; j++) g_state.h_ktab[s][j] = 1000u * (s + 1) + j;
    }
  }

  // Copies the stream's table as the pass does: non-blocking, event into copy_event.
  static void copy_table(int s) {
    ASSERT_EQ(clEnqueueWriteBuffer(test_device.command_queue, g_state.d_ktab[s], CL_FALSE, 0,
                                   g_state.threads_per_grid * 4, g_state.h_ktab[s], 0, nullptr, &g_state.copy_event[s]),
              CL_SUCCESS);
  }
  static void clear_res() {
    for (int i = 0; i < 32; i++) g_state.h_RES[i] = 0;
    ASSERT_EQ(clEnqueueWriteBuffer(test_device.command_queue, g_state.d_RES, CL_TRUE, 0, 128, g_state.h_RES, 0, nullptr,
                                   nullptr),
              CL_SUCCESS);
  }
  static probe read_res() {
    probe p{};
    EXPECT_EQ(clFinish(test_device.command_queue), CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(test_device.command_queue, g_state.d_RES, CL_TRUE, 0, 128, p.w, 0, nullptr, nullptr),
              CL_SUCCESS);
    return p;
  }
  static void release_events(int s) {
    if (g_state.copy_event[s]) clReleaseEvent(g_state.copy_event[s]);
    if (g_state.exec_event[s]) clReleaseEvent(g_state.exec_event[s]);
    g_state.copy_event[s] = g_state.exec_event[s] = nullptr;
  }

  // One block through the binder of the family of `row`; returns the binder's result.
  static int bind(int row, int family, const class_args& a, int s) {
    cl_kernel kern = kernel_table[row].kernel_obj;
    uint32_t kb[5];
    if (family == 15) {
      encode_k_base15(a.k, kb);
      return run_kernel15(g_state, kern, a.exp, kb, s, g_state.d_RES, a.shiftcount, a.bit, a.b);
    }
    if (family == 24) {
      encode_k_base24(a.k, kb);
      return run_kernel24(g_state, kern, a.exp, kb, s, g_state.d_RES, a.shiftcount, a.bit, a.b);
    }
    encode_k_base32(a.k, kb);
    return run_kernel32(g_state, kern, a.exp, kb, s, g_state.d_RES, a.shiftcount, a.bit, a.b);
  }

  // Launch one block on stream s and return what the probe saw.
  static probe launch(int row, int family, const class_args& a, int s, std::string* err = nullptr) {
    clear_res();
    copy_table(s);
    testutil::capture_output cap;
    int rc = bind(row, family, a, s);
    std::string e = cap.err();
    EXPECT_EQ(rc, 0) << e;
    if (err) *err = e;
    probe p = read_res();
    release_events(s);
    return p;
  }

  // The probe saw the class arguments of `c`, the k_base of `k` and the table of stream s.
  static void expect_saw(const probe& p, int family, const class_args& c, uint64_t k, int s, bool has_bit) {
    uint32_t kb[5];
    int nk = family == 15 ? 5 : 3;
    if (family == 15) encode_k_base15(k, kb);
    if (family == 24) encode_k_base24(k, kb);
    if (family == 32) encode_k_base32(k, kb);
    EXPECT_EQ(p.w[0], c.exp);
    for (int i = 0; i < nk; i++) EXPECT_EQ(p.w[1 + i], kb[i]) << "k_base word " << i;
    EXPECT_EQ(p.w[6], g_state.h_ktab[s][0]) << "k_tab of stream " << s;
    EXPECT_EQ(static_cast<int32_t>(p.w[8]), c.shiftcount);
    for (int i = 0; i < 8; i++) EXPECT_EQ(p.w[9 + i], c.b[i]) << "power word " << i;
    if (has_bit) {
      EXPECT_EQ(static_cast<int32_t>(p.w[17]), c.bit);
    }
  }

  static uint32_t real_t_;
};
uint32_t Binders::real_t_ = 0;

class_args make_args(int family, uint32_t exp, int32_t bit_max, uint64_t k) {
  class_args a{};
  a.exp = exp;
  a.k = k;
  uint32_t v = 0;
  exp_preinit(exp, bit_max, &a.shiftcount, &v);
  if (family == 15) {
    EXPECT_EQ(encode_preinit15(v, a.b), 0);
    a.bit = bit_max;
  } else {
    EXPECT_EQ(family == 24 ? encode_preinit24(v, a.b) : encode_preinit32(v, a.b), 0);
    a.b[6] = a.b[7] = 0;
    a.bit = bit_max - 1 - 63;
  }
  return a;
}

TEST_F(Binders, ClassArgumentsOnceBlockArgumentsEveryLaunch) {
  struct fam {
    int row, family;
  };
  for (fam f : {fam{KERNEL_B15_75, 15}, fam{KERNEL_BARRETT72, 24}, fam{KERNEL_BARRETT79, 32}}) {
    SCOPED_TRACE(kernel_table[f.row].name);
    class_args first = make_args(f.family, 1000003, 70, (uint64_t{1} << 60) + 5);
    class_args second = make_args(f.family, 66362159, 73, 0x123456789abcdefull);
    ASSERT_NE(first.shiftcount, second.shiftcount);
    test_device.class_args_pending = 1;
    std::string err;
    probe p = launch(f.row, f.family, first, 0, &err);
    expect_saw(p, f.family, first, first.k, 0, true);
    EXPECT_EQ(test_device.class_args_pending, 0);
    EXPECT_EQ(err, "");
    // Same class, next stream: only k_base and the table change.
    p = launch(f.row, f.family, second, 1);
    expect_saw(p, f.family, first, second.k, 1, true);
    // A new class (or the device-sieve start) sets everything again.
    test_device.class_args_pending = 1;
    p = launch(f.row, f.family, second, 2);
    expect_saw(p, f.family, second, second.k, 2, true);
  }
}

TEST_F(Binders, BitArgumentOnlyWhereTheKernelTakesIt) {
  class_args a = make_args(24, 1000003, 70, 99);
  // The 24-bit kernels 3 and 4 have no argument 6: nothing is said, the block runs.
  for (int row : {KERNEL_71, KERNEL_63}) {
    test_device.class_args_pending = 1;
    std::string err;
    probe p = launch(row, 24, a, 0, &err);
    EXPECT_EQ(err, "") << kernel_table[row].name;
    expect_saw(p, 24, a, a.k, 0, false);
    EXPECT_EQ(p.w[31], 8192u / 4);
  }
  // A failing bit_min is only a warning: the kernel is launched anyway.
  test_device.class_args_pending = 1;
  std::string err;
  probe p = launch(KERNEL_BARRETT92, 32, a, 1, &err);
  EXPECT_EQ(err, "Warning -49: Setting kernel argument. (bit_min)\n");
  EXPECT_EQ(p.w[31], 8192u / 4);
  EXPECT_EQ(p.w[0], a.exp);
}

TEST_F(Binders, FailuresStopBeforeTheLaunch) {
  // Without a kernel object the first argument fails and nothing after it is tried.
  struct row {
    int family;
    int pending;
    const char* err;
  };
  const row rows[] = {
      {15, 1, "Error -48: Setting kernel argument. (shiftcount)\n"},
      {24, 1, "Error -48: Setting kernel argument. (shiftcount)\n"},
      {32, 0, "Error -48: Setting kernel argument. (k_base)\n"},
  };
  for (const row& r : rows) {
    class_args a = make_args(r.family, 1000003, 70, 5);
    g_state.exec_event[0] = nullptr;
    test_device.class_args_pending = r.pending;
    uint32_t kb[5];
    encode_k_base15(a.k, kb);
    testutil::capture_output cap;
    int rc = r.family == 15   ? run_kernel15(g_state, nullptr, a.exp, kb, 0, g_state.d_RES, a.shiftcount, a.bit, a.b)
             : r.family == 24 ? run_kernel24(g_state, nullptr, a.exp, kb, 0, g_state.d_RES, a.shiftcount, a.bit, a.b)
                              : run_kernel32(g_state, nullptr, a.exp, kb, 0, g_state.d_RES, a.shiftcount, a.bit, a.b);
    EXPECT_EQ(rc, 1) << r.family;
    EXPECT_EQ(cap.err(), r.err) << r.family;
    EXPECT_EQ(test_device.class_args_pending, r.pending) << "a failed binder leaves the flag alone";
    EXPECT_EQ(g_state.exec_event[0], nullptr) << "nothing launched";
  }

  // A launch the driver refuses (work group larger than the device allows).
  class_args b = make_args(32, 1000003, 70, 5);
  test_device.device_info.max_threads_per_block = 2 * real_t_;
  g_state.threads_per_grid = 8 * real_t_;
  clear_res();
  copy_table(1);
  test_device.class_args_pending = 1;
  testutil::capture_output cap;
  int rc = bind(KERNEL_BARRETT79, 32, b, 1);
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
  class_args a = make_args(32, 1000003, 70, 5);
  for (const row& r : rows) {
    g_state.threads_per_grid = r.tpg;
    testutil::test_settings().vector_size = r.vec;
    test_device.device_info.max_threads_per_block = r.t ? r.t : dev_t;
    test_device.class_args_pending = 1;
    probe p = launch(KERNEL_BARRETT79, 32, a, 0);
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
  cl_event gate = clCreateUserEvent(test_device.context, &st);
  ASSERT_EQ(st, CL_SUCCESS);
  clear_res();
  g_state.copy_event[2] = gate;
  class_args a = make_args(24, 1000003, 70, 7);
  test_device.class_args_pending = 1;
  ASSERT_EQ(bind(KERNEL_BARRETT72, 24, a, 2), 0);
  ASSERT_NE(g_state.exec_event[2], nullptr);
  // Give an unwired launch every chance to run.
  cl_int status = CL_QUEUED;
  for (int i = 0; i < 20 && status != CL_COMPLETE; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clGetEventInfo(g_state.exec_event[2], CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
  }
  EXPECT_NE(status, CL_COMPLETE) << "kernel ran before its table copy finished";
  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &g_state.exec_event[2]), CL_SUCCESS);
  probe p = read_res();
  EXPECT_EQ(p.w[31], 8192u / 4);
  EXPECT_EQ(p.w[0], a.exp);
  release_events(2);
}

}  // namespace
