// Device buffers and streams: the session's buffers, the debug sieve's dump arrays.
#include "opencl/streams.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/result_layout.hpp"
#include "common/run_state.hpp"
#include "opencl/cl_cpp.hpp"
#include "opencl/device.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/kernels.hpp"

namespace {

namespace msg {
constexpr const char* invalid_context = "invalid context.\n";
constexpr const char* malloc_ktab = "ERROR: malloc(h_ktab[%d]) failed\n";
constexpr const char* buffer_ktab = "Error %d: clCreateBuffer (h_ktab[%d]) \n";
constexpr const char* malloc_res = "ERROR: malloc(h_RES) failed\n";
constexpr const char* buffer_res = "Error %d: clCreateBuffer (d_RES)\n";
constexpr const char* buffer_ctrl = "Error %d: clCreateBuffer (d_ctrl)\n";
constexpr const char* malloc_k_mult = "ERROR: malloc(h_k_mult) failed\n";
constexpr const char* malloc_savestate = "ERROR: malloc(h_savestate) failed\n";
}  // namespace msg

constexpr size_t SAVESTATE_BYTES = 16;
constexpr size_t PAGE = 4096;

// Host array and its device buffer; prints the matching message on failure.
int make_buffer(const cl::Context& context, size_t bytes, cl_mem_flags access, host_words* host, cl::Buffer* dev,
                const char* malloc_text, const char* buffer_text, int index = -1) {
  host->reset(static_cast<uint32_t*>(alloc_host_buffer(bytes)));
  if (*host == nullptr) {
    std::printf(malloc_text, index);
    return 1;
  }
  cl_int status = CL_SUCCESS;
  *dev = cl::Buffer(context, access | CL_MEM_USE_HOST_PTR, bytes, host->get(), &status);
  if (status != CL_SUCCESS) {
    *dev = cl::Buffer();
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

int device_session::make_streams(const settings& cfg, uint32_t threads_per_grid) {
  if (context() == nullptr) {
    std::fputs(msg::invalid_context, stderr);
    return 1;
  }
  const int wanted = cfg.num_streams < MAX_STREAMS ? cfg.num_streams : MAX_STREAMS;
  const size_t ktab_bytes = static_cast<size_t>(threads_per_grid) * sizeof(uint32_t);
  for (int i = 0; i < wanted; i++) {
    stream_status[i] = STREAM_FREE;
    if (make_buffer(context, ktab_bytes, CL_MEM_READ_ONLY, &h_ktab[i], &d_ktab[i], msg::malloc_ktab, msg::buffer_ktab,
                    i) != 0)
      return 1;
    streams = i + 1;
  }
  if (make_buffer(context, RES_BYTES, CL_MEM_READ_WRITE, &h_RES, &d_RES, msg::malloc_res, msg::buffer_res) != 0)
    return 1;
  // the host-fed kernel's control block: nothing in it is read yet
  static const cl_uint ctrl_words[4] = {0, 0, 0, 0};
  cl_int made = CL_SUCCESS;
  factor_ctrl = cl::Buffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof ctrl_words,
                           const_cast<cl_uint*>(ctrl_words), &made);
  if (made != CL_SUCCESS) {
    factor_ctrl = cl::Buffer();
    std::printf(msg::buffer_ctrl, made);
    return 1;
  }
  if (cfg.sieve_on_gpu != 1) return 0;

  // The debug sieve's dumps: a first hit per sieve prime, four save-state words.
  h_k_mult.reset(static_cast<uint32_t*>(alloc_host_buffer(GPU_SIEVE_KERNEL_PRIMES * sizeof(uint32_t))));
  if (h_k_mult == nullptr) {
    std::printf("%s", msg::malloc_k_mult);
    return 1;
  }
  h_savestate.reset(static_cast<uint32_t*>(alloc_host_buffer(SAVESTATE_BYTES)));
  if (h_savestate == nullptr) {
    std::printf("%s", msg::malloc_savestate);
    return 1;
  }
  return 0;
}
