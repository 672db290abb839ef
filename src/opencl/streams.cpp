// Device buffers, streams and tear-down.
#include "opencl/streams.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/primes.hpp"
#include "common/run_state.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/kernels.hpp"

namespace {

namespace msg {
constexpr const char* invalid_context = "invalid context.\n";
constexpr const char* malloc_ktab = "ERROR: malloc(h_ktab[%d]) failed\n";
constexpr const char* buffer_ktab = "Error %d: clCreateBuffer (h_ktab[%d]) \n";
constexpr const char* malloc_res = "ERROR: malloc(h_RES) failed\n";
constexpr const char* buffer_res = "Error %d: clCreateBuffer (d_RES)\n";
constexpr const char* buffer_ctrl = "Error %d: clCreateBuffer (d_ctrl)\n";
constexpr const char* malloc_primes = "ERROR: malloc(h_primes) failed\n";
constexpr const char* buffer_primes = "Error %d: clCreateBuffer (d_primes)\n";
constexpr const char* malloc_k_mult = "ERROR: malloc(h_k_mult) failed\n";
constexpr const char* buffer_k_mult = "Error %d: clCreateBuffer (d_primes)\n";  // same text as d_primes
constexpr const char* malloc_savestate = "ERROR: malloc(h_savestate) failed\n";
constexpr const char* buffer_savestate = "Error %d: clCreateBuffer (d_savestate)\n";
constexpr const char* malloc_temp_primes = "Error malloc temp primes = NULL\n";
constexpr const char* write_primes = "Error %d: clEnqueueWriteBuffer (d_primes)\n";
constexpr const char* release_kernel = "Error %d: clReleaseKernel(%d)\n";
constexpr const char* release_program = "Error%d: clReleaseProgram\n";
constexpr const char* release_ktab = "Error%d: clReleaseMemObject (d_ktab%d)\n";
constexpr const char* release_res = "Error%d: clReleaseMemObject (d_RES)\n";
constexpr const char* release_queue = "Error%d: clReleaseCommandQueue\n";
constexpr const char* release_context = "Error%d: clReleaseContext\n";
}  // namespace msg

constexpr size_t RES_BYTES = 128;
constexpr size_t PRIME_BYTES = GPU_SIEVE_PRIMES * sizeof(uint32_t);
constexpr size_t SAVESTATE_BYTES = 16;
constexpr size_t PAGE = 4096;

// Host array and its device buffer; prints the matching message on failure.
int make_buffer(cl_context context, size_t bytes, cl_mem_flags access, uint32_t** host, cl_mem* dev,
                const char* malloc_text, const char* buffer_text, int index = -1) {
  *host = static_cast<uint32_t*>(alloc_host_buffer(bytes));
  if (*host == nullptr) {
    std::printf(malloc_text, index);
    return 1;
  }
  cl_int status = CL_SUCCESS;
  *dev = clCreateBuffer(context, access | CL_MEM_USE_HOST_PTR, bytes, *host, &status);
  if (status != CL_SUCCESS) {
    *dev = nullptr;
    if (index >= 0)
      std::printf(buffer_text, status, index);
    else
      std::printf(buffer_text, status);
    return 1;
  }
  return 0;
}

}  // namespace

void* alloc_host_buffer(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, PAGE, bytes == 0 ? PAGE : bytes) != 0) return nullptr;
  return p;
}

int build_sieve_prime_table(uint32_t* table) {
  const std::vector<uint32_t> primes = primes_from(13, GPU_SIEVE_PRIMES);
  std::copy(primes.begin(), primes.end(), table);
  return 0;
}

int init_CLstreams(run_state& rs) {
  device_context& dev = *rs.device;
  if (dev.context == nullptr) {
    std::fputs(msg::invalid_context, stderr);
    return 1;
  }
  const int streams = rs.num_streams < MAX_STREAMS ? rs.num_streams : MAX_STREAMS;
  const size_t ktab_bytes = static_cast<size_t>(rs.threads_per_grid) * sizeof(uint32_t);
  for (int i = 0; i < streams; i++) {
    rs.stream_status[i] = STREAM_FREE;
    if (make_buffer(dev.context, ktab_bytes, CL_MEM_READ_ONLY, &rs.h_ktab[i], &rs.d_ktab[i], msg::malloc_ktab,
                    msg::buffer_ktab, i) != 0)
      return 1;
  }
  if (make_buffer(dev.context, RES_BYTES, CL_MEM_READ_WRITE, &rs.h_RES, &rs.d_RES, msg::malloc_res, msg::buffer_res) !=
      0)
    return 1;
  // the host-fed kernel's control block: nothing in it is read yet
  static const cl_uint ctrl_words[4] = {0, 0, 0, 0};
  cl_int made = CL_SUCCESS;
  dev.factor_ctrl = cl::Buffer(cl::Context(dev.context, true), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
                               sizeof ctrl_words, const_cast<cl_uint*>(ctrl_words), &made);
  if (made != CL_SUCCESS) {
    dev.factor_ctrl = cl::Buffer();
    std::printf(msg::buffer_ctrl, made);
    return 1;
  }
  if (rs.sieve_on_gpu != 1) return 0;

  if (make_buffer(dev.context, PRIME_BYTES, CL_MEM_READ_ONLY, &rs.h_primes, &rs.d_primes, msg::malloc_primes,
                  msg::buffer_primes) != 0)
    return 1;
  if (make_buffer(dev.context, PRIME_BYTES, CL_MEM_READ_WRITE, &rs.h_k_mult, &rs.d_k_mult, msg::malloc_k_mult,
                  msg::buffer_k_mult) != 0)
    return 1;
  if (make_buffer(dev.context, SAVESTATE_BYTES, CL_MEM_READ_WRITE, &rs.h_savestate, &rs.d_savestate,
                  msg::malloc_savestate, msg::buffer_savestate) != 0)
    return 1;
  if (build_sieve_prime_table(rs.h_primes) != 0) {
    std::printf("%s", msg::malloc_temp_primes);
    return 1;
  }
  cl_int status =
      clEnqueueWriteBuffer(dev.command_queue, rs.d_primes, CL_TRUE, 0, PRIME_BYTES, rs.h_primes, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::printf(msg::write_primes, status);
    return 1;
  }

  // the sieve kernels take all their arguments with each call (opencl/gpu_sieve.cpp)
  return 0;
}

int opencl_cleanup(run_state& rs) {
  device_context& dev = *rs.device;
  cl_int status;
  device_sieve_stop(rs);
  for (cl::Kernel& k : dev.factor_kernel) k = cl::Kernel();
  // Handles are cleared once released, so nothing is released twice.
  for (int row = 0; row < KERNEL_ROWS; row++) {
    if (kernel_table[row].kernel_obj == nullptr) continue;
    status = clReleaseKernel(kernel_table[row].kernel_obj);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::release_kernel, status, row);
      return 1;
    }
    kernel_table[row].kernel_obj = nullptr;
  }
  status = clReleaseProgram(dev.program);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::release_program, status);
    return 1;
  }
  dev.program = nullptr;
  const int streams = rs.num_streams < MAX_STREAMS ? rs.num_streams : MAX_STREAMS;
  for (int i = 0; i < streams; i++) {
    status = clReleaseMemObject(rs.d_ktab[i]);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::release_ktab, status, i);
      return 1;
    }
    rs.d_ktab[i] = nullptr;
    std::free(rs.h_ktab[i]);
    rs.h_ktab[i] = nullptr;
  }
  status = clReleaseMemObject(rs.d_RES);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::release_res, status);
    return 1;
  }
  rs.d_RES = nullptr;
  dev.factor_ctrl = cl::Buffer();
  std::free(rs.h_RES);
  rs.h_RES = nullptr;
  status = clReleaseCommandQueue(dev.command_queue);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::release_queue, status);
    return 1;
  }
  dev.command_queue = nullptr;
  status = clReleaseContext(dev.context);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::release_context, status);
    return 1;
  }
  dev.context = nullptr;
  if (dev.devices != nullptr) {
    std::free(dev.devices);
    dev.devices = nullptr;
  }
  return 0;
}
