// Device start-up, buffers and tear-down on the real OpenCL driver (platform 1, device 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/result_layout.hpp"
#include "common/run_state.hpp"
#include "engine/tf.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/launch.hpp"
#include "opencl/streams.hpp"
#include "support/test_session.hpp"
#include "support/test_settings.hpp"
#include "support/test_util.hpp"

// The device record the program's start-up fills; the tests hand it over as main does.
// The session a test starts; destroyed by tear_down or the next start.
static testutil::started_device test_session;
static device_session& dev() {
  return *test_session;
}
static pipeline& ring() {
  return test_session.pipe();
}

namespace {

// The run state the tests work on, as main owns one for a run.
run_state test_state;

// The always-required kernels and the device sieve's as empty bodies (skip: one left out).
std::string stub_kernels(const char* skip = nullptr) {
  const char* names[] = {"mod_128_64_k", "korvix_tf", "korvix_gs_prepare", "korvix_gs_start", "korvix_gs_sieve"};
  std::string s = "#if VECTOR_SIZE < 1\n#error no vector size\n#endif\n";
  for (const char* n : names)
    if (skip == nullptr || std::strcmp(n, skip) != 0)
      s += std::string("__kernel void ") + n + "(__global uint* r) {}\n";
  return s;
}

struct start_result {
  int rc;
  std::string out, err;
};

// init_CL in a fresh working dir holding `source` as the kernel file (none when null).
// out is what follows the line that names the kernel source.
start_result start(int device_number, const char* source, int sieve_on_gpu = 0) {
  testutil::temp_dir dir;
  if (source != nullptr) testutil::write_file(dir.file(KERNEL_FILE), source);
  testutil::scoped_cwd cwd(dir.path());
  settings& s = testutil::fresh_settings(test_state);
  s.vector_size = 4;
  s.sieve_on_gpu = sieve_on_gpu;
  start_result r;
  testutil::capture_output cap;
  test_session = testutil::start_session(test_state, s, 0, &r.rc, device_number);
  r.out = cap.out();
  r.err = cap.err();
  const std::string named =
      source != nullptr ? "Kernel source: korvix_Kernels.cl in the working directory (overrides the built-in source)\n"
                        : "Kernel source: built in\n";
  if (r.out.rfind(named, 0) == 0)
    r.out.erase(0, named.size());
  else
    ADD_FAILURE() << "the kernel source is not named first: " << r.out;
  return r;
}

// Release everything a successful start made: the streams are made first,
// then the session goes.
void tear_down(int sieve_on_gpu) {
  testutil::test_settings().num_streams = 2;
  testutil::test_settings().sieve_on_gpu = sieve_on_gpu;
  ASSERT_EQ(ring().make_streams(dev(), testutil::test_settings(), 1024), 0);
  test_session.reset();
  test_state.device = nullptr;
}

// Start-up pieces with an optional -O3 refusal warning line between them.
std::string without_o3_warning(std::string out) {
  const std::string w = "\nWARNING: the OpenCL driver refused \"-O3\", building without it\n";
  size_t at = out.find(w);
  if (at != std::string::npos) out.erase(at, w.size());
  return out;
}

// What -d 11 says before the device report: the CPU fallback and the device taken.
std::string taken_on_pocl() {
  return "Select device - GPU not found, fallback to CPU.\nUsing device 1: " + std::string(dev().device_info.name) +
         " on platform 1 (Portable Computing Language)\n";
}

TEST(DeviceStart, PlatformOneDeviceOneBuildsAndReports) {
  std::string src = stub_kernels();
  start_result r = start(11, src.c_str());
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  // The CPU driver has no GPU: the context falls back to its CPU device.
  EXPECT_EQ(without_o3_warning(r.out), taken_on_pocl() + "Get device info - Compiling kernels ..........\n");
  EXPECT_EQ(r.err, "");
  EXPECT_NE(dev().device_info.name[0], '\0');
  EXPECT_NE(dev().device_info.vendor[0], '\0');
  EXPECT_NE(std::strstr(dev().device_info.extensions, "global_int32_base_atomics"),
            nullptr);  // so no warning above
  EXPECT_GT(dev().device_info.compute_units, 0u);
  EXPECT_GE(dev().device_info.max_work_item_dimensions, 1u);
  EXPECT_EQ(dev().device_info.max_threads_per_block, dev().device_info.max_work_item_sizes[0]);
  EXPECT_EQ(
      dev().device_info.max_threads_per_grid,
      derive_max_threads_per_grid(dev().device_info.max_work_item_sizes, dev().device_info.max_work_item_dimensions));
  EXPECT_GE(dev().device_info.max_threads_per_grid, dev().device_info.max_threads_per_block);
  EXPECT_GT(dev().device_info.global_mem_size, 0u);
  ASSERT_NE(dev().command_queue(), nullptr);
  cl_command_queue_properties props = 0;
  ASSERT_EQ(clGetCommandQueueInfo(dev().command_queue(), CL_QUEUE_PROPERTIES, sizeof props, &props, nullptr),
            CL_SUCCESS);
  EXPECT_TRUE(props & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  EXPECT_FALSE(props & CL_QUEUE_PROFILING_ENABLE);
  // every host-fed label runs the one host-fed kernel; --CLtest's is beside it
  EXPECT_NE(dev().mod_128_64_kernel(), nullptr);
  EXPECT_NE(dev().factor_kernel[FEED_HOST](), nullptr);
  EXPECT_EQ(dev().factor_kernel[FEED_DEVICE](), nullptr) << "made by the device sieve's start-up";
  tear_down(0);
}

TEST(DeviceStart, SieveOnGpuAddsTheDebugSieveAndItsDumpArrays) {
  std::string src = stub_kernels();
  start_result r = start(11, src.c_str(), 1);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(without_o3_warning(r.out), taken_on_pocl() + "Get device info - Compiling kernels ...........\n");
  // The debug sieve is a device sieve of its own, 8192 primes deep.
  ASSERT_NE(dev().debug_sieve, nullptr);
  EXPECT_EQ(ring().fed_sieve, nullptr);
  const std::vector<uint32_t>& primes = dev().debug_sieve->prime_values();
  ASSERT_EQ(primes.size(), GPU_SIEVE_KERNEL_PRIMES);
  EXPECT_EQ(primes.front(), 13u);
  EXPECT_EQ(primes.back(), 84067u);
  testutil::test_settings().num_streams = 1;
  ASSERT_EQ(ring().make_streams(dev(), testutil::test_settings(), 256), 0);
  EXPECT_NE(ring().h_k_mult.get(), nullptr);
  EXPECT_NE(ring().h_savestate.get(), nullptr);
  test_session.reset();
  test_state.device = nullptr;
}

// The word the host-fed kernel of form writes into a one-word buffer.
uint32_t stub_word(const number_form& form) {
  cl_int st = CL_SUCCESS;
  uint32_t word = 0;
  cl::Buffer out(dev().context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof word, &word, &st);
  EXPECT_EQ(st, CL_SUCCESS);
  cl::Kernel& k = dev().factor_kernel_of(form, FEED_HOST);
  EXPECT_NE(k(), nullptr);
  if (st != CL_SUCCESS || k() == nullptr) return 0;
  const cl_mem m = out();
  EXPECT_EQ(k.setArg(0, sizeof m, &m), CL_SUCCESS);
  const size_t one = 1;
  cl_event ran = nullptr;  // the queue runs out of order: the read waits for the kernel
  EXPECT_EQ(clEnqueueNDRangeKernel(dev().command_queue(), k(), 1, nullptr, &one, &one, 0, nullptr, &ran), CL_SUCCESS);
  EXPECT_EQ(clEnqueueReadBuffer(dev().command_queue(), out(), CL_TRUE, 0, sizeof word, &word, ran ? 1 : 0,
                                ran ? &ran : nullptr, nullptr),
            CL_SUCCESS);
  if (ran != nullptr) clReleaseEvent(ran);
  return word;
}

// The kernels of (2^p + 1)/3 are a program of their own, built with its
// option from the start-up's source the first time it is asked for, once;
// the start-up's kernels of 2^p - 1 stay as they were. A build that fails is
// reported and leaves nothing half made.
TEST(DeviceStart, OtherFormsBuildTheirProgramOnFirstUse) {
  const std::string src = stub_kernels("korvix_tf") +
                          "__kernel void korvix_tf(__global uint* r) {\n"
                          "#ifdef FACTOR_IS_MINUS_ONE\n  r[0] = 2u;\n#else\n  r[0] = 1u;\n#endif\n}\n";
  start_result r = start(11, src.c_str());
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(without_o3_warning(r.out), taken_on_pocl() + "Get device info - Compiling kernels ..........\n");
  EXPECT_EQ(dev().form_builds[FORM_WAGSTAFF].program(), nullptr) << "built before any work asks for it";
  {
    testutil::capture_output cap;
    EXPECT_EQ(dev().build_form(mersenne_form()), 0);
    EXPECT_EQ(dev().build_form(wagstaff_form()), 0);
    EXPECT_EQ(dev().build_form(wagstaff_form()), 0);
    EXPECT_EQ(without_o3_warning(cap.out()), "Compiling kernels for W numbers .\n");
    EXPECT_EQ(cap.err(), "");
  }
  EXPECT_EQ(stub_word(mersenne_form()), 1u);
  EXPECT_EQ(stub_word(wagstaff_form()), 2u);
  EXPECT_EQ(dev().factor_kernel_of(wagstaff_form(), FEED_DEVICE)(), nullptr)
      << "no device-fed kernel without the device sieve";
  tear_down(0);

  const std::string broken = stub_kernels() + "#ifdef FACTOR_IS_MINUS_ONE\n#error no such form\n#endif\n";
  r = start(11, broken.c_str());
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  {
    testutil::capture_output cap;
    EXPECT_EQ(dev().build_form(wagstaff_form()), 1);
    EXPECT_NE(cap.out().find("no such form"), std::string::npos) << "the build log is shown";
    EXPECT_NE(cap.err().find("Error -11: clBuildProgram\n"), std::string::npos) << cap.err();
  }
  EXPECT_EQ(dev().form_builds[FORM_WAGSTAFF].program(), nullptr);
  EXPECT_EQ(dev().factor_kernel_of(wagstaff_form(), FEED_HOST)(), nullptr);
  tear_down(0);
}

TEST(DeviceStart, SieveKernelsRequiredOnlyWithSieveOnGpu) {
  std::string src = stub_kernels("korvix_gs_sieve");
  start_result without = start(11, src.c_str(), 0);
  ASSERT_EQ(without.rc, 0) << without.err;
  EXPECT_EQ(dev().debug_sieve, nullptr);
  tear_down(0);
  start_result with = start(11, src.c_str(), 1);
  EXPECT_EQ(with.rc, 1);
  EXPECT_EQ(with.err, "Error -46: Creating Kernel korvix_gs_sieve from program. (clCreateKernel)\n");
}

TEST(DeviceStart, BadDeviceNumbers) {
  std::string src = stub_kernels();
  struct row {
    int d;
    const char* out;
    const char* err;
  };
  // The fallback is not announced for a device that is not there.
  const char* FALLBACK = "Select device - ";
  const row rows[] = {
      {21, "Select device - ", "Error: Only 1 platforms found. Cannot use platform 2 (bad parameter to option -d).\n"},
      {12, FALLBACK, "Error: Only 1 devices found. Cannot use device 2 (bad parameter to option -d).\n"},
      {19, FALLBACK, "Error: Only 1 devices found. Cannot use device 9 (bad parameter to option -d).\n"},
      // No platform of AMD's vendor here: -d 1 to -d 10 find nothing.
      {5, "Select device - ", "Error: No platform found\n"},
      {10, "Select device - ", "Error: No platform found\n"},
      // -d g: the first GPU of any platform; the CPU driver has none.
      {10000, "Select device - ", "Error: No GPU device found\n"},
  };
  const std::string no_platform = "Error: No platform found\n";
  for (const row& x : rows) {
    start_result r = start(x.d, src.c_str());
    EXPECT_EQ(r.rc, 1) << x.d;
    EXPECT_EQ(r.out, x.out) << x.d;
    if (x.err == no_platform) {
      // followed by the platforms seen, with the -d value of each device
      EXPECT_EQ(r.err.rfind(no_platform, 0), 0u) << x.d << "\n" << r.err;
      EXPECT_NE(r.err.find(" -> use -d 11\n"), std::string::npos) << x.d << "\n" << r.err;
    } else if (x.d != 10000) {
      // followed by the platforms seen
      EXPECT_EQ(r.err.rfind(x.err, 0), 0u) << x.d << "\n" << r.err;
      EXPECT_NE(r.err.find(" -> use -d 11\n"), std::string::npos) << x.d << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, x.err) << x.d;
    }
  }
}

TEST(DeviceStart, WithoutAKernelFileTheBuiltInSourceIsBuilt) {
  start_result r = start(11, nullptr);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(without_o3_warning(r.out), taken_on_pocl() + "Get device info - Compiling kernels ..........\n");
  EXPECT_EQ(r.err, "");
  tear_down(0);
}

TEST(DeviceStart, KernelFileProblems) {
  start_result broken = start(11, "__kernel void mod_128_64_k(__global uint* r) { r[0] = ; }\n");
  EXPECT_EQ(broken.rc, 1);
  const std::string tail_err = "Error -11: clBuildProgram\n";  // the compiler may print its own lines first
  ASSERT_GE(broken.err.size(), tail_err.size());
  EXPECT_EQ(broken.err.substr(broken.err.size() - tail_err.size()), tail_err);
  const std::string head = " \n\tBUILD OUTPUT\n";
  size_t h = broken.out.find(head);
  ASSERT_NE(h, std::string::npos) << broken.out;
  size_t t = broken.out.find("\n \tEND OF BUILD OUTPUT\n");
  ASSERT_NE(t, std::string::npos) << broken.out;
  EXPECT_EQ(t + std::strlen("\n \tEND OF BUILD OUTPUT\n"), broken.out.size());
  EXPECT_NE(broken.out.find("error", h), std::string::npos) << "the log names the fault";

  std::string lacking = stub_kernels("korvix_tf");
  start_result short_one = start(11, lacking.c_str());
  EXPECT_EQ(short_one.rc, 1);
  EXPECT_EQ(short_one.err, "Error -46: Creating Kernel korvix_tf from program. (clCreateKernel)\n");
  // the dot of the first host-fed label is out when its kernel fails
  EXPECT_EQ(without_o3_warning(short_one.out), taken_on_pocl() + "Get device info - Compiling kernels ...");
}

TEST(DeviceStart, RefusedO3IsRetriedWithoutIt) {
  std::string src = stub_kernels();
  ASSERT_EQ(start(11, src.c_str()).rc, 0);
  const char* text = src.c_str();
  size_t len = src.size();
  cl_int st;
  const cl::Program owner(clCreateProgramWithSource(dev().context(), 1, &text, &len, &st));
  ASSERT_EQ(st, CL_SUCCESS);
  cl_program p = owner();
  cl_int direct = clBuildProgram(p, 1, &dev().chosen_device, "-Werror -O3 -I. -DVECTOR_SIZE=4", nullptr, nullptr);
  testutil::capture_output cap;
  cl_int retried = build_program_with_fallback(p, dev().chosen_device, "-Werror -O3 -I. -DVECTOR_SIZE=4");
  std::string out = cap.out();
  EXPECT_EQ(retried, CL_SUCCESS);
  if (direct == CL_INVALID_BUILD_OPTIONS) {
    // PoCL refuses it every time: no warning for what is expected.
    EXPECT_EQ(out, refuses_o3_as_known(dev().chosen_device)
                       ? ""
                       : "WARNING: the OpenCL driver refused \"-O3\", building without it\n");
  } else {
    EXPECT_EQ(direct, CL_SUCCESS);
    EXPECT_EQ(out, "");
  }
  // A refusal that has nothing to do with -O3 is passed on, not retried.
  testutil::capture_output cap2;
  cl_int bad = build_program_with_fallback(p, dev().chosen_device, "-no-such-option");
  EXPECT_EQ(cap2.out(), "");
  EXPECT_EQ(bad, CL_INVALID_BUILD_OPTIONS);
  tear_down(0);
  // Other drivers' refusals keep their warning.
  EXPECT_TRUE(known_o3_refuser("The pocl project", "Portable Computing Language"));
  EXPECT_FALSE(known_o3_refuser("Advanced Micro Devices, Inc.", "AMD Accelerated Parallel Processing"));
  EXPECT_FALSE(known_o3_refuser("NVIDIA Corporation", "NVIDIA CUDA"));
}

TEST(Streams, BuffersOverPageAlignedHostArraysAndCleanUp) {
  std::string src = stub_kernels();
  ASSERT_EQ(start(11, src.c_str()).rc, 0);
  testutil::test_settings().num_streams = 3;
  testutil::test_settings().sieve_on_gpu = 0;
  for (int i = 0; i < MAX_STREAMS; i++) ring().stream_status[i] = 7;
  ASSERT_EQ(ring().make_streams(dev(), testutil::test_settings(), 4096), 0);
  for (int i = 0; i < MAX_STREAMS; i++) {
    bool used = i < 3;
    EXPECT_EQ(ring().stream_status[i], used ? 0 : 7) << i;
    EXPECT_EQ(ring().h_ktab[i].get() != nullptr, used) << i;
    EXPECT_EQ(ring().d_ktab[i]() != nullptr, used) << i;
    if (!used) continue;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring().h_ktab[i].get()) % 4096, 0u);
    size_t size = 0;
    void* host = nullptr;
    cl_mem_flags flags = 0;
    clGetMemObjectInfo(ring().d_ktab[i](), CL_MEM_SIZE, sizeof size, &size, nullptr);
    clGetMemObjectInfo(ring().d_ktab[i](), CL_MEM_HOST_PTR, sizeof host, &host, nullptr);
    clGetMemObjectInfo(ring().d_ktab[i](), CL_MEM_FLAGS, sizeof flags, &flags, nullptr);
    EXPECT_EQ(size, 4096u * 4);
    EXPECT_EQ(host, ring().h_ktab[i].get());
    EXPECT_EQ(flags, static_cast<cl_mem_flags>(CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR));
  }
  size_t res_size = 0;
  void* res_host = nullptr;
  clGetMemObjectInfo(ring().d_RES(), CL_MEM_SIZE, sizeof res_size, &res_size, nullptr);
  clGetMemObjectInfo(ring().d_RES(), CL_MEM_HOST_PTR, sizeof res_host, &res_host, nullptr);
  EXPECT_EQ(res_size, RES_BYTES) << "the factor words and the check slots";
  EXPECT_EQ(res_host, ring().h_RES.get());
  EXPECT_EQ(ring().h_k_mult.get(), nullptr) << "no dump arrays without the debug sieve";

  // The driver refuses an empty candidate table: named by its stream, nothing more is made.
  cl_mem res_buffer = ring().d_RES();
  {
    testutil::capture_output cap;
    EXPECT_EQ(ring().make_streams(dev(), testutil::test_settings(), 0), 1);
    EXPECT_EQ(cap.out(), "Error -61: clCreateBuffer (h_ktab[0]) \n");
  }
  EXPECT_EQ(ring().d_RES(), res_buffer) << "stopped before the result buffer";
  test_session.reset();
  test_state.device = nullptr;

  // Without a context nothing is made.
  device_session empty;
  pipeline none;
  testutil::capture_output cap;
  EXPECT_EQ(none.make_streams(empty, testutil::test_settings(), 4096), 1);
  EXPECT_EQ(cap.err(), "invalid context.\n");
}

}  // namespace
