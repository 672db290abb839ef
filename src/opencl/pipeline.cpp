// The per-device pipeline of the per-class pass: its device sieve and the host-fed launch.
#include "opencl/pipeline.hpp"

#include <cstdio>

#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/launch.hpp"

namespace {
namespace msg {
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel), stream %d\n";
}  // namespace msg
}  // namespace

pipeline::pipeline() = default;
// Out of line, where device_sieve is complete.
pipeline::~pipeline() = default;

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
  device_sieve_config c = device_sieve_defaults(dev.chosen_device, cfg.gpu_sieve_primes, cfg.gpu_sieve_size << 20,
                                                static_cast<uint32_t>(cfg.vector_size));
  c.deep_primes = device_sieve_deep_primes(cfg.gpu_sieve_primes);
  fed_sieve = std::make_unique<device_sieve>();
  return fed_sieve->init(dev.context(), dev.chosen_device, dev.command_queue(), dev.program(), c, error);
}

int run_factor_kernel(device_session& dev, pipeline& pipe, int stream, uint64_t exp, uint64_t k_base,
                      uint32_t threads_per_grid, int32_t gpu_type, const number_form& form) {
  cl::Kernel& kernel = dev.factor_kernel_of(form, FEED_HOST);
  factor_args a;
  a.exp = exp;
  a.k_base = encode_k_base(k_base);
  a.k_tab = pipe.d_ktab[stream]();
  a.res = pipe.d_RES();
  a.ctrl = pipe.factor_ctrl();
  if (bind_factor_args(kernel, a) != 0) return 1;
  size_t global[2], local[2];
  // the session's own build: a session may be built with other settings than the run's
  launch_work_sizes(threads_per_grid, dev.vector_size,
                    launch_group_limit(gpu_type, dev.device_info.max_threads_per_block), global, local);
  cl::Event& done = pipe.exec_event[stream];
  done = cl::Event();
  cl_int status = clEnqueueNDRangeKernel(dev.command_queue(), kernel(), 2, nullptr, global, local, 1,
                                         &pipe.copy_event[stream](), &done());
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::enqueue, status, stream);
    return 1;
  }
  clFlush(dev.command_queue());
  return 0;
}
