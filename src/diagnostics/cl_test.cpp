// --CLtest: OpenCL start-up and a small kernel, step by step.
#include "diagnostics/cl_test.hpp"

#include <CL/cl_ext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/run_state.hpp"
#include "opencl/cl_messages.hpp"
#include "opencl/device.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/kernels.hpp"
#include "opencl/launch.hpp"
#include "opencl/pipeline.hpp"
#include "opencl/streams.hpp"

// Every step reports its failure and the test goes on; a step whose input
// object is missing (no platform, context, device, program, kernel, buffer or
// event) is skipped, since its failure has been reported already.

namespace {

// Shared texts first, then those only the function test prints.
namespace msg {
using namespace cl_msg;
constexpr const char* platform_version = "Error %d: clGetPlatformInfo(VERSION)\n";
// This text has no line end. print_platform prints it first and platform_version_text completes
// the same output line, so the two belong together and keep this order.
constexpr const char* platform_name = "OpenCL Platform %d/%d: %s";
constexpr const char* platform_version_text = ", Version: %s\n";
// The conversions follow the argument order in report_device, where the 64-bit sizes are cast to
// unsigned long long for %llu. Five work item sizes are printed whatever the number of dimensions.
constexpr const char* device_report =
    "Device %u/%u: %s (%s),\ndevice version: %s, driver version: %s\nExtensions: %s\n"
    "Global memory:%llu, Global memory cache: %llu, local memory: %llu, workgroup size: %u, "
    "Work dimensions: %u[%u, %u, %u, %u, %u] , Max clock speed:%u, compute units:%u\n";
constexpr const char* create_kernel = "Error %d: Creating Kernel %s from program. (clCreateKernel)\n";
constexpr const char* invalid_context = "invalid context.\n";
constexpr const char* malloc_ktab = "ERROR: malloc(h_ktab[%d]) failed\n";
constexpr const char* buffer_ktab = "Error %d: clCreateBuffer (h_ktab[%d]) \n";
constexpr const char* malloc_res = "ERROR: malloc(h_RES) failed\n";
constexpr const char* buffer_res = "Error %d: clCreateBuffer (d_RES)\n";
// Indexed by kernel argument number, so the order here is the order of the kernel's parameters 0
// to 4. Argument 5 has no text because set_test_args does not look at its status.
constexpr const char* arg_texts[5] = {
    "Error %d: Setting kernel argument. (hi)\n", "Error %d: Setting kernel argument. (lo)\n",
    "Error %d: Setting kernel argument. (q)\n", "Error %d: Setting kernel argument. (qr)\n",
    "Error %d: Setting kernel argument. (RES)\n"};
constexpr const char* loop = "loop %d: \n";
constexpr const char* copy_res = "Error %d: Copying h_RES(clEnqueueWriteBuffer)\n";
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel)\n";
constexpr const char* read_res = "Error %d: clEnqueueReadBuffer RES failed. (clEnqueueReadBuffer)\n";
constexpr const char* finish = "Error %d: clFinish\n";
constexpr const char* start_time = "Error %d in clGetEventProfilingInfo.(startTime)\n";
constexpr const char* end_time = "Error %d in clGetEventProfilingInfo.(endTime)\n";
constexpr const char* threads = "%d threads: ";
}  // namespace msg

// One run of the test: what it starts on its session and buffers, step by
// step (opencl_function_test makes them and releases them at its end).
class function_test {
 public:
  // Stores two pointers and takes no ownership. Both objects have to outlive this one, which is
  // why opencl_function_test declares them before it.
  function_test(device_session& test_session, pipeline& test_pipe) : session(&test_session), test_streams(&test_pipe) {}

  // The test's own variant, whatever the settings say: VectorSize 4, -O3,
  // warnings as errors; the shape is the device's.
  kernel_variant test_variant(cl_device_id dev) {
    kernel_variant v;
    v.vector_size = 4;
    v.werror = true;
    v.shape = device_shape(dev);
    return v;
  }
  // Also the length of a stream's ktab buffer in 32-bit words: 1048576 * 4 bytes = 4 MiB for one
  // host buffer.
  static constexpr uint32_t TEST_THREADS_PER_GRID = 1048576;
  // RES_BYTES and RES_WORDS describe the same buffer, 32 words * 4 bytes = 128. Changing one alone
  // would make the dump in run_iteration read past the buffer or stop short of its end.
  static constexpr size_t RES_BYTES = 128;
  static constexpr int RES_WORDS = 32;
  // The loop count is also the launch size: the iterations run with n = 0 to 10 work items.
  static constexpr int ITERATIONS = 11;

  // The "mod_128_64_k" operands: 10 * 2^64 + 25 mod 3 * 2^23.
  static constexpr cl_ulong TEST_HI = 10;
  static constexpr cl_ulong TEST_LO = 25;
  static constexpr cl_ulong TEST_Q = 25165824;
  // Scales the reciprocal that set_test_args passes as qr to a little below 1/q: 0.9998 / 25165824
  // is about 3.9729e-8, against 3.9736e-8 for 1/q itself.
  static constexpr float TEST_FACTOR = 0.9998f;

  void print_platform(cl_platform_id platform, int number, cl_uint count, bool* is_amd) {
    // Zeroed before both queries, so a query that fails without writing prints as an empty text
    // and not as stack garbage or, for the version, as the vendor again. The last byte is forced
    // to zero before printing as well.
    char text[128];
    std::memset(text, 0, sizeof text);
    cl_int status = clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof text, text, nullptr);
    if (status != CL_SUCCESS) std::fprintf(stderr, msg::platform_vendor, status);
    text[sizeof text - 1] = '\0';
    // A failed query counts as not AMD, and the vendor text must match exactly. Callers that
    // choose the platform some other way pass null.
    if (is_amd != nullptr) *is_amd = status == CL_SUCCESS && std::strcmp(text, AMD_VENDOR) == 0;
    std::printf(msg::platform_name, number, static_cast<int>(count), text);
    std::memset(text, 0, sizeof text);
    status = clGetPlatformInfo(platform, CL_PLATFORM_VERSION, sizeof text, text, nullptr);
    if (status != CL_SUCCESS) std::fprintf(stderr, msg::platform_version, status);
    text[sizeof text - 1] = '\0';
    std::printf(msg::platform_version_text, text);
  }

  // *picked: the device itself when the -d value chooses by type (none, c, g).
  cl_platform_id choose_platform(int device_number, cl_device_id* picked) {
    *picked = nullptr;
    // The usual two calls: the first asks for the number of platforms, the second fills a list of
    // that size. Any failure on the way sets count back to 0, which keeps the loops below from
    // touching a missing or unfilled list.
    cl_uint count = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &count);
    // The loader returns this status when no platform is installed. It is handled as an empty list
    // and not as a failed call, so no error number is printed here.
    if (status == CL_PLATFORM_NOT_FOUND_KHR) {
      count = 0;
    } else if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::platform_count, status);
      count = 0;
    }
    cl_platform_id chosen = nullptr;
    cl_platform_id* list = nullptr;
    if (count != 0) {
      list = static_cast<cl_platform_id*>(std::calloc(count, sizeof(cl_platform_id)));
      if (list == nullptr) {
        std::fputs(msg::out_of_memory, stderr);
        count = 0;
      } else if ((status = clGetPlatformIDs(count, list, nullptr)) != CL_SUCCESS) {
        std::fprintf(stderr, msg::platform_list, status);
        count = 0;
      }
    }
    // All platforms are printed before the choice, numbered from 1. If no device fits, chosen is
    // cleared so that the caller sees null whatever the search left in it.
    if (device_chosen_by_type(device_number)) {
      for (cl_uint i = 0; i < count; i++) print_platform(list[i], static_cast<int>(i + 1), count, nullptr);
      if (!pick_device_by_type(list, count, device_number, &chosen, picked)) chosen = nullptr;
      std::free(list);
      return chosen;
    }
    // Numbers up to 10 name no platform. The loop prints all of them and does not stop at a match,
    // so with several AMD platforms the last one is taken.
    if (count != 0 && device_number <= 10) {
      for (cl_uint i = 0; i < count; i++) {
        bool amd = false;
        print_platform(list[i], static_cast<int>(i + 1), count, &amd);
        if (amd) chosen = list[i];
      }
    } else if (device_number > 10) {
      // The number without its last digit is the platform, counted from 1, and the last digit is
      // the device. For 23, x is 2 and list[1] is taken, and opencl_function_test later derives
      // device 3. Since the number is above 10, x is at least 1 and the index cannot go negative.
      const int x = device_number / 10;
      if (x > static_cast<int>(count)) {
        std::fprintf(stderr, msg::only_platforms, static_cast<int>(count), x);
        print_device_choices(false);
        std::free(list);
        return nullptr;
      }
      chosen = list[x - 1];
      print_platform(chosen, x, count, nullptr);
    }
    // The array held just the handles. The chosen one has been copied out, and freeing a null list
    // does nothing.
    std::free(list);
    if (chosen == nullptr) {
      std::fputs(msg::no_platform, stderr);
      print_device_choices(true);
    }
    return chosen;
  }

  // A device picked by type gets a context of its own, so it is the sole entry fetch_devices can
  // find there. Otherwise GPUs are asked for, and *fell_back tells list_devices whether to print
  // the CPU notice. Without a platform the session keeps an empty context, which the later steps
  // test for.
  void create_context(cl_platform_id platform, cl_device_id picked, bool* fell_back) {
    *fell_back = false;
    if (platform == nullptr)
      session->context = cl::Context();
    else if (picked != nullptr)
      session->context = cl::Context(create_context_for_device(platform, picked));
    else
      session->context = cl::Context(create_context_with_fallback(platform, CL_DEVICE_TYPE_GPU, fell_back));
  }

  // Fills devices; returns the count to check -d against, *listed the entries really fetched.
  cl_uint fetch_devices(cl_uint* listed) {
    *listed = 0;
    // count and *listed are kept apart because the number of devices may be known although
    // fetching their handles failed. list_devices uses the first to judge the -d value and the
    // second to bound its indexing.
    cl_uint count = 0;
    if (session->context() == nullptr) return 0;
    cl_device_id* list = nullptr;
    fetch_context_devices(session->context(), &list, &count, listed);
    // With nothing fetched, list can stay null and the range is empty. The vector has its own
    // copy, so the C array is freed right after.
    session->devices.assign(list, list + *listed);
    std::free(list);
    return count;
  }

  void report_device(cl_device_id dev, cl_uint number, cl_uint count) {
    // The session has one device_info record and this call fills it, so the query has to come
    // before the print that reads it.
    query_device_info(session->device_info, dev, false);
    const uint32_t* s = session->device_info.max_work_item_sizes;
    std::printf(msg::device_report, number, count, session->device_info.name, session->device_info.vendor,
                session->device_info.version, session->device_info.driver_version, session->device_info.extensions,
                static_cast<unsigned long long>(session->device_info.global_mem_size),
                static_cast<unsigned long long>(session->device_info.global_mem_cache_size),
                static_cast<unsigned long long>(session->device_info.local_mem_size),
                session->device_info.max_work_group_size, session->device_info.max_work_item_dimensions, s[0], s[1],
                s[2], s[3], s[4], session->device_info.max_clock_frequency, session->device_info.compute_units);
  }

  // The device to use, null when -d names none.
  cl_device_id list_devices(int y, cl_uint count, cl_uint listed, bool fell_back) {
    // y counts devices from 1, and 0 means that none was named. With two devices, y = 3 prints the
    // message and the choices and ends the test.
    if (y >= 1 && static_cast<cl_uint>(y) > count) {
      std::fprintf(stderr, msg::only_devices, static_cast<int>(count), y);
      print_device_choices(false);
      return nullptr;
    }
    if (fell_back) std::fputs(msg::fallback_cpu, stdout);
    cl_device_id used = nullptr;
    if (y >= 1) {
      // The device exists but its handle was not fetched. That failure belongs to the fetch step,
      // so null is returned without a further message about the -d value.
      if (static_cast<cl_uint>(y) > listed) return nullptr;
      used = session->devices[y - 1];
      report_device(used, static_cast<cl_uint>(y), count);
    } else {
      for (cl_uint i = 0; i < count && i < listed; i++) report_device(session->devices[i], i + 1, count);
      if (listed > 0) used = session->devices[0];
    }
    session->device_info.max_threads_per_block = session->device_info.max_work_item_sizes[0];
    session->device_info.max_threads_per_grid = derive_max_threads_per_grid(
        session->device_info.max_work_item_sizes, session->device_info.max_work_item_dimensions);
    return used;
  }

  // The session's program is emptied first, so an early return leaves null and create_kernels does
  // nothing. A program that was created but failed to build stays in place, and the kernel
  // creation after it is then still tried and reports its own errors.
  void build_program(cl_device_id dev) {
    session->program = cl::Program();
    if (session->context() == nullptr) return;
    std::string source;
    if (read_kernel_source(source) != 0) return;
    // Points into source, which has to live until clCreateProgramWithSource returns. OpenCL copies
    // the text, so it may go afterwards.
    const char* text = source.c_str();
    const size_t length = source.size();
    cl_int status = CL_SUCCESS;
    session->program = cl::Program(clCreateProgramWithSource(session->context(), 1, &text, &length, &status));
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_program, status);
      session->program = cl::Program();
    } else if (dev != nullptr) {
      // a GPU without double precision builds only the GPU shape
      status = build_program_with_fallback(session->program(), dev, build_options(test_variant(dev)).c_str());
      // The compiler's log is printed for a real build failure. Other statuses, such as invalid
      // options, mean that the compiler did not reject the source, so the number alone is
      // reported.
      if (status == CL_BUILD_PROGRAM_FAILURE) print_build_log(session->program(), dev);
      if (status != CL_SUCCESS) std::fprintf(stderr, msg::build, status);
    }
  }

  // The factoring kernel of each feed and the test's own kernel, each failure
  // reported with the kernel's name.
  void create_kernels() {
    // The failures are independent: one kernel that cannot be made does not keep the others from
    // being tried. The factoring kernels are merely created here, and the test launches just the
    // mod_128_64 kernel.
    if (session->program() == nullptr) return;
    const cl_int host = session->make_factor_kernel(FEED_HOST);
    if (host != CL_SUCCESS) std::fprintf(stderr, msg::create_kernel, host, factor_kernel_name(FEED_HOST));
    cl_int status = CL_SUCCESS;
    cl::Kernel& mod_kernel = session->mod_128_64_kernel;
    mod_kernel = cl::Kernel(session->program, MOD_128_64_KERNEL, &status);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_kernel, status, MOD_128_64_KERNEL);
      // An empty wrapper yields a null handle, which set_test_args and run_iteration take as the
      // sign to skip their kernel calls.
      mod_kernel = cl::Kernel();
    }
    const cl_int fed = session->make_factor_kernel(FEED_DEVICE);
    if (fed != CL_SUCCESS) std::fprintf(stderr, msg::create_kernel, fed, factor_kernel_name(FEED_DEVICE));
  }

  // Overwrites rs.threads_per_grid with the test's own size, so the caller's run state is changed
  // after the test. A missing context is reported, but the host allocations are still tried.
  void create_stream_buffers(run_state& rs) {
    rs.threads_per_grid = TEST_THREADS_PER_GRID;
    if (session->context() == nullptr) std::fputs(msg::invalid_context, stderr);
    // Keeps the setting within 0 to MAX_STREAMS, since i indexes the pipeline's per-stream fields:
    // -1 gives no stream, and a value above the maximum gives MAX_STREAMS.
    const int streams =
        rs.cfg->num_streams < 0 ? 0 : (rs.cfg->num_streams > MAX_STREAMS ? MAX_STREAMS : rs.cfg->num_streams);
    cl_int status = CL_SUCCESS;
    for (int i = 0; i < streams; i++) {
      test_streams->stream_status[i] = STREAM_FREE;
      test_streams->h_ktab[i].reset(static_cast<uint32_t*>(alloc_host_buffer(rs.threads_per_grid * sizeof(uint32_t))));
      if (test_streams->h_ktab[i] == nullptr) {
        std::printf(msg::malloc_ktab, i);
        continue;
      }
      if (session->context() == nullptr) continue;
      // CL_MEM_USE_HOST_PTR makes the buffer use the host block as its storage. The block must
      // therefore stay allocated as long as the buffer exists, which the pipeline ensures by
      // holding both.
      test_streams->d_ktab[i] =
          cl::Buffer(session->context, CL_MEM_READ_ONLY | CL_MEM_USE_HOST_PTR, rs.threads_per_grid * sizeof(uint32_t),
                     test_streams->h_ktab[i].get(), &status);
      if (status != CL_SUCCESS) {
        std::printf(msg::buffer_ktab, status, i);
        test_streams->d_ktab[i] = cl::Buffer();
      }
    }
    // Without this host block there is no result buffer either. run_iteration then skips the
    // transfers and its result stays 0.
    test_streams->h_RES.reset(static_cast<uint32_t*>(alloc_host_buffer(RES_BYTES)));
    if (test_streams->h_RES == nullptr) {
      std::printf("%s", msg::malloc_res);
      return;
    }
    if (session->context() == nullptr) return;
    test_streams->d_RES = cl::Buffer(session->context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, RES_BYTES,
                                     test_streams->h_RES.get(), &status);
    if (status != CL_SUCCESS) {
      std::printf(msg::buffer_res, status);
      test_streams->d_RES = cl::Buffer();
    }
  }

  // Called once before the loop. A kernel object keeps its arguments between launches and OpenCL
  // copies the values during the call, so the locals here may go out of scope.
  void set_test_args(cl_kernel k, cl_mem res) {
    if (k == nullptr) return;
    const cl_ulong hi = TEST_HI, lo = TEST_LO, q = TEST_Q;
    // The division is done in double and rounded once to float. The kernel argument is four bytes
    // wide, unlike the three eight-byte integers before it.
    const float qr = static_cast<float>(static_cast<double>(TEST_FACTOR) / static_cast<double>(q));
    const void* values[4] = {&hi, &lo, &q, &qr};
    const size_t sizes[4] = {sizeof hi, sizeof lo, sizeof q, sizeof qr};
    for (cl_uint a = 0; a < 4; a++) {
      cl_int status = clSetKernelArg(k, a, sizes[a], values[a]);
      if (status != CL_SUCCESS) std::printf(msg::arg_texts[a], status);
    }
    // A null buffer would be a valid argument that the kernel writes through;
    // left unset, the driver refuses the launch instead.
    cl_int res_status = CL_INVALID_MEM_OBJECT;
    if (res != nullptr) {
      res_status = clSetKernelArg(k, 4, sizeof(cl_mem), &res);
      if (res_status != CL_SUCCESS) std::printf(msg::arg_texts[4], res_status);
    }
    // Passes on how setting RES went: CL_SUCCESS (0) when it worked, CL_INVALID_MEM_OBJECT (-38)
    // when there was no buffer, else the error of the call.
    cl_int arg5 = res_status;
    clSetKernelArg(k, 5, sizeof arg5, &arg5);
  }

  // 1 when a kernel with work items ran and its results came back, else 0.
  int run_iteration(int n, cl_kernel k) {
    // With n = 0 the result is 0 whatever the driver does, which the final comparison in
    // opencl_function_test relies on.
    bool ok = n > 0;
    std::printf(msg::loop, n);
    // Puts the loop number out before the driver calls, so it can be seen even if one of them
    // hangs or crashes.
    std::fflush(stdout);
    cl::Event in_event, mod_event, res_event;
    // These references reach the raw handles inside the wrappers. The enqueue calls store their
    // events there and the wrappers release them on return. A handle set to null after a failure
    // stands for "no event" below and leaves nothing to release.
    cl_event& in = in_event();
    cl_event& mod = mod_event();
    cl_event& res = res_event();
    uint32_t* h_res = test_streams->h_RES.get();
    cl_mem d_res = test_streams->d_RES();
    cl_command_queue queue = session->command_queue();
    const bool have_res = h_res != nullptr && d_res != nullptr && queue != nullptr;
    // Clears the results of the iteration before, so old values cannot pass for new ones.
    if (h_res != nullptr) std::memset(h_res, 0, RES_BYTES);
    cl_int status;
    if (have_res) {
      // Does not block, so h_res must be left alone until the clFinish below. The event lets the
      // kernel wait until the zeros have arrived.
      status = clEnqueueWriteBuffer(queue, d_res, CL_FALSE, 0, RES_BYTES, h_res, 0, nullptr, &in);
      if (status != CL_SUCCESS) {
        std::printf(msg::copy_res, status);
        in = nullptr;
        ok = false;
      }
    }
    if (k != nullptr && queue != nullptr) {
      // Two dimensions of n by 1, so n = 3 starts three work items. The local size is left null
      // and the driver chooses the groups.
      size_t global[2] = {static_cast<size_t>(n), 1};
      // OpenCL wants a wait count of 0 together with a null list, hence the paired conditions for
      // the case that the write gave no event.
      status = clEnqueueNDRangeKernel(queue, k, 2, nullptr, global, nullptr, in ? 1 : 0, in ? &in : nullptr, &mod);
      if (status != CL_SUCCESS) {
        std::fprintf(stderr, msg::enqueue, status);
        mod = nullptr;
        ok = false;
      }
    }
    if (have_res) {
      // The queue runs out of order: without a launch the read still follows the write.
      cl_event after = mod != nullptr ? mod : in;
      status = clEnqueueReadBuffer(queue, d_res, CL_FALSE, 0, RES_BYTES, h_res, after ? 1 : 0, after ? &after : nullptr,
                                   &res);
      if (status != CL_SUCCESS) {
        std::fprintf(stderr, msg::read_res, status);
        res = nullptr;
        ok = false;
      }
    }
    if (queue != nullptr) {
      // Waits for the transfers and the kernel. Only after this may h_res be read, and the event's
      // profiling times are available once its command has completed.
      status = clFinish(queue);
      if (status != CL_SUCCESS) {
        std::fprintf(stderr, msg::finish, status);
        ok = false;
      }
    }
    // A step skipped for a missing object has not touched ok. Its event is null, though, so a
    // missing kernel, queue or buffer still gives 0 here.
    if (mod == nullptr || res == nullptr) ok = false;
    if (mod != nullptr) {
      cl_ulong start = 0, end = 0;
      status = clGetEventProfilingInfo(mod, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr);
      // A failed profiling query is reported but leaves ok as it is, since the kernel and its
      // results do not depend on it.
      if (status != CL_SUCCESS) std::fprintf(stderr, msg::start_time, status);
      status = clGetEventProfilingInfo(mod, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
      if (status != CL_SUCCESS) std::fprintf(stderr, msg::end_time, status);
    }
    std::printf(msg::threads, n * 1);
    if (h_res != nullptr) print_int_array("RES", RES_WORDS, reinterpret_cast<const int32_t*>(h_res));
    std::fflush(stdout);
    return ok ? 1 : 0;
  }

 private:
  // Borrowed from opencl_function_test, which owns both objects and outlives this one.
  device_session* const session;
  pipeline* const test_streams;
};

}  // namespace

// Takes the steps in the order they depend on each other: platform, context, device, queue,
// program, kernels, buffers, arguments, launches. The result is CLTEST_NO_DEVICE without a usable
// device or queue, CLTEST_KERNEL_FAILED when a launch with work items failed, else 0.
int opencl_function_test(run_state& rs, int device_number) {
  // Everything the test makes is released when it ends, kernels first.
  device_session test_session;
  pipeline test_pipe;
  function_test t(test_session, test_pipe);
  cl_device_id picked = nullptr;
  cl_platform_id platform = t.choose_platform(device_number, &picked);
  // Without the device there is nothing to test: no build, no launches, no
  // dumps of a result buffer no kernel wrote.
  if (platform == nullptr) return CLTEST_NO_DEVICE;
  bool fell_back = false;
  t.create_context(platform, picked, &fell_back);
  cl_uint listed = 0;
  const cl_uint count = t.fetch_devices(&listed);
  cl_device_id dev = nullptr;
  int used_index = 0;
  if (!test_session.devices.empty() && listed > 0) {
    // A device chosen by type is the context's only one.
    const int y = picked != nullptr ? 0 : device_number % 10;
    dev = t.list_devices(y, count, listed, fell_back);
    // Counted from 0 for the queue message, which adds 1 again: -d 23 gives y = 3, index 2 and "3"
    // in the text.
    used_index = y >= 1 ? y - 1 : 0;
  }
  if (dev == nullptr) return CLTEST_NO_DEVICE;
  test_session.chosen_device = dev;

  cl_int status = CL_SUCCESS;
  // Profiling must be enabled here for the time queries in run_iteration to work. Out-of-order
  // execution is why the write, launch and read there are chained by events.
  test_session.command_queue = cl::CommandQueue(clCreateCommandQueue(
      test_session.context(), dev, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE, &status));
  if (status != CL_SUCCESS) {
    // The test goes on without a queue, so problems with the build and the kernels are still
    // shown. The launches are skipped and the check after the loop returns CLTEST_NO_DEVICE.
    std::fprintf(stderr, msg::queue, status, used_index + 1);
    test_session.command_queue = cl::CommandQueue();
  }

  t.build_program(dev);
  t.create_kernels();
  t.create_stream_buffers(rs);

  // A borrowed handle that the session goes on owning. It is null when the kernel could not be
  // created.
  cl_kernel k = test_session.mod_128_64_kernel();
  t.set_test_args(k, test_pipe.d_RES());
  int ran = 0;
  for (int n = 0; n < function_test::ITERATIONS; n++) ran += t.run_iteration(n, k);
  const bool had_queue = test_session.command_queue() != nullptr;
  if (!had_queue) return CLTEST_NO_DEVICE;
  // Iteration 0 launches no work item, which OpenCL 1.1 drivers refuse.
  return ran == function_test::ITERATIONS - 1 ? 0 : CLTEST_KERNEL_FAILED;
}
