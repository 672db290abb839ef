// The per-device pipeline of the per-class pass: its buffers, its device sieve and the host-fed launch.
#include "opencl/pipeline.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/result_layout.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/launch.hpp"

namespace {

namespace msg {
// Prepares one device's buffers and queues the host-fed factoring kernel on them. make_streams
// runs first: it gives each stream a host table with a device buffer over it, then makes the one
// result buffer and the one control block that launches of all streams share. run_factor_kernel
// then queues a kernel behind the copy of its stream's table and leaves an event for the caller to
// wait on. start_fed_sieve is the separate path for device-fed runs and touches none of these
// buffers.
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel), stream %d\n";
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

// Host array and its device buffer; prints the matching message on failure.
int make_buffer(const cl::Context& context, size_t bytes, cl_mem_flags access, host_words* host, cl::Buffer* dev,
                const char* malloc_text, const char* buffer_text, int index = -1) {
  host->reset(static_cast<uint32_t*>(alloc_host_buffer(bytes)));
  if (*host == nullptr) {
    // Texts without a %d also come through here with index -1; printf ignores surplus arguments.
    std::printf(malloc_text, index);
    return 1;
  }
  cl_int status = CL_SUCCESS;
  *dev = cl::Buffer(context, access | CL_MEM_USE_HOST_PTR, bytes, host->get(), &status);
  // On failure the device handle is emptied, while the host block stays with its owner and is
  // freed there.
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

// A constructor may have to destroy members already built, so it too needs device_sieve complete.
pipeline::pipeline() = default;
// Out of line, where device_sieve is complete.
pipeline::~pipeline() = default;

// Dropping the old sieve first leaves fed_sieve null if the kernel cannot be made. A failing init
// leaves it set, so callers must go by the return value, not the pointer.
bool pipeline::start_fed_sieve(device_session& dev, const settings& cfg, std::string* error) {
  fed_sieve.reset();
  const cl_int st = dev.make_factor_kernel(FEED_DEVICE);
  if (st != CL_SUCCESS) {
    char text[160];
    std::snprintf(text, sizeof text, "creating kernel %s failed (OpenCL status %d)", factor_kernel_name(FEED_DEVICE),
                  st);
    *error = text;
    return false;
  }
  // the device's own build: devices of one run may take different advice
  device_sieve_config c = device_sieve_defaults(dev.chosen_device, cfg.gpu_sieve_primes, cfg.gpu_sieve_size << 20,
                                                static_cast<uint32_t>(dev.vector_size));
  c.deep_primes = device_sieve_deep_primes(cfg.gpu_sieve_primes);
  fed_sieve = std::make_unique<device_sieve>();
  return fed_sieve->init(dev.context(), dev.chosen_device, dev.command_queue(), dev.program(), c, error);
}

int run_factor_kernel(device_session& dev, pipeline& pipe, int stream, uint64_t exp, uint64_t k_base, uint32_t n_max,
                      uint32_t threads_per_grid, int32_t gpu_type, const number_form& form, uint32_t check_tag,
                      uint32_t* checked_entry) {
  cl::Kernel& kernel = dev.factor_kernel_of(form, FEED_HOST);
  size_t global[2], local[2];
  // the session's own build: a session may be built with other settings than the run's
  launch_work_sizes(threads_per_grid, dev.vector_size,
                    launch_group_limit(gpu_type, dev.device_info.max_threads_per_block), global, local);
  factor_args a;
  a.exp = exp;
  a.k_base = encode_k_base(k_base);
  // The tag replaces limb 3 before check_entry and the binding read k_base, so both see the same
  // tagged value.
  a.k_base.s[3] = check_tag;
  a.k_tab = pipe.d_ktab[stream]();
  a.res = pipe.d_RES();
  a.ctrl = pipe.factor_ctrl();
  // the launch checks one of all the entries its work items cover
  const uint32_t entries = static_cast<uint32_t>(global[0] * global[1]) * static_cast<uint32_t>(dev.vector_size);
  const uint32_t check = check_entry(a.k_base, entries);
  // Stored before binding and enqueuing, so it is written even when the launch then fails.
  if (checked_entry != nullptr) *checked_entry = check;
  plan_launch(&a, dev.variant.shape, n_max, check);
  // Returning here leaves exec_event[stream] as it was, still holding the event of an earlier
  // launch, if any.
  if (bind_factor_args(kernel, a) != 0) return 1;
  cl::Event& done = pipe.exec_event[stream];
  // Releases the previous launch's event; the enqueue writes straight into the raw handle and
  // would otherwise leak it.
  done = cl::Event();
  // The one-event wait list holds the kernel back until the table copy is done, so
  // copy_event[stream] must already hold a valid event.
  cl_int status = clEnqueueNDRangeKernel(dev.command_queue(), kernel(), 2, nullptr, global, local, 1,
                                         &pipe.copy_event[stream](), &done());
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::enqueue, status, stream);
    return 1;
  }
  // Submits the work without waiting for it: a return of 0 means queued, not finished.
  clFlush(dev.command_queue());
  return 0;
}

int pipeline::make_streams(const device_session& dev, const settings& cfg, uint32_t threads_per_grid) {
  const cl::Context& context = dev.context;
  if (context() == nullptr) {
    std::fputs(msg::invalid_context, stderr);
    return 1;
  }
  // The per-stream arrays hold MAX_STREAMS entries, so a larger setting is cut to that.
  const int wanted = cfg.num_streams < MAX_STREAMS ? cfg.num_streams : MAX_STREAMS;
  const size_t ktab_bytes = static_cast<size_t>(threads_per_grid) * sizeof(uint32_t);
  for (int i = 0; i < wanted; i++) {
    stream_status[i] = STREAM_FREE;
    if (make_buffer(context, ktab_bytes, CL_MEM_READ_ONLY, &h_ktab[i], &d_ktab[i], msg::malloc_ktab, msg::buffer_ktab,
                    i) != 0)
      return 1;
    // Counted only once both halves exist: a failure at i = 2 leaves streams at 2.
    streams = i + 1;
  }
  if (make_buffer(context, RES_BYTES, CL_MEM_READ_WRITE, &h_RES, &d_RES, msg::malloc_res, msg::buffer_res) != 0)
    return 1;
  // the host-fed kernel's control block: nothing in it is read yet
  static const cl_uint ctrl_words[4] = {0, 0, 0, 0};
  cl_int made = CL_SUCCESS;
  // The words are copied during this call, so the buffer does not depend on the array afterwards.
  // The API takes a non-const pointer, hence the cast.
  factor_ctrl = cl::Buffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, sizeof ctrl_words,
                           const_cast<cl_uint*>(ctrl_words), &made);
  if (made != CL_SUCCESS) {
    factor_ctrl = cl::Buffer();
    std::printf(msg::buffer_ctrl, made);
    return 1;
  }
  // Any other setting ends here with success, and both dump arrays stay null.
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
