// Device-side sieve (host side).
#include "opencl/gpu_sieve.hpp"

#include <cstdio>

#include "common/run_state.hpp"
#include "opencl/device.hpp"
#include "opencl/kernels.hpp"
#include "opencl/launch.hpp"

namespace {

namespace msg {
constexpr const char* set_arg = "Error %d: Setting kernel argument. (%s)\n";
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel)\n";
constexpr const char* status_query = "Error %d: Querying kernel status(clGetEventInfo)\n";
constexpr const char* read_mult_init = "Error %d: clEnqueueReadBuffer mult failed. (clEnqueueReadBuffer)\n";
constexpr const char* read_ktab = "Error %d: clEnqueueReadBuffer ktab failed. (clEnqueueReadBuffer)\n";
constexpr const char* read_mult_run = "Error %d: clEnqueueReadBuffer kmult failed. (clEnqueueReadBuffer)\n";
constexpr const char* read_save = "Error %d: clEnqueueReadBuffer save failed. (clEnqueueReadBuffer)\n";
constexpr const char* exec_status = "sieve init exec status: %d\n";
constexpr const char* sieved = "Sieved %d FC's to receive %d. New k_min = %llu.\n";
constexpr const char* head = "%s (%d): ";
constexpr const char* value = "%d ";
constexpr const char* tail3 = "... %d %d %d\n";
constexpr const char* zeros = "<%d x 0 at the end>\n";
constexpr const char* tail_open = "...";
constexpr const char* tail_value = " %d";
constexpr const char* line_end = "\n";
}  // namespace msg

constexpr int LINE_LIMIT = 960;
constexpr uint32_t MAX_ITEMS = 256;

// Launches kernel with the sieve work sizes into copy_event[0] and waits for the queue.
int launch(run_state& rs, cl_kernel kernel, uint32_t* items) {
  size_t global[2], local[2];
  *items = gpu_sieve_work_sizes(rs.device->device_info.max_threads_per_block, global, local);
  cl::Event& done = rs.device->copy_event[0];
  done = cl::Event();
  cl_int status =
      clEnqueueNDRangeKernel(rs.device->command_queue(), kernel, 2, nullptr, global, local, 0, nullptr, &done());
  if (status != CL_SUCCESS) {
    done() = nullptr;
    std::fprintf(stderr, msg::enqueue, status);
    return 1;
  }
  clFinish(rs.device->command_queue());
  return 0;
}

// Blocking read of bytes from buf into host, after the sieve kernel.
int read_back(run_state& rs, cl_mem buf, size_t bytes, void* host, const char* fail_text) {
  cl_int status = clEnqueueReadBuffer(rs.device->command_queue(), buf, CL_TRUE, 0, bytes, host, 1,
                                      &rs.device->copy_event[0](), nullptr);
  if (status != CL_SUCCESS) {
    std::printf(fail_text, status);
    return 1;
  }
  return 0;
}

int print_exec_status(run_state& rs) {
  cl_int exec = 0;
  cl_int status =
      clGetEventInfo(rs.device->copy_event[0](), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(exec), &exec, nullptr);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::status_query, status);
    return 1;
  }
  std::printf(msg::exec_status, exec);
  return 0;
}

int release_event(run_state& rs) {
  // Nothing may wait on it again.
  rs.device->copy_event[0] = cl::Event();
  return 0;
}

}  // namespace

uint32_t gpu_sieve_work_sizes(uint32_t max_threads_per_block, size_t global[2], size_t local[2]) {
  const uint32_t t = max_threads_per_block == 0 ? 1 : max_threads_per_block;
  if (t >= MAX_ITEMS) {
    global[0] = MAX_ITEMS;
    global[1] = 1;
  } else {
    global[0] = t;
    global[1] = MAX_ITEMS / t;
  }
  local[0] = global[0];
  local[1] = 1;
  return static_cast<uint32_t>(global[0] * global[1]);
}

cl_int bind_sv_init(cl::Kernel& k, const sv_init_args& a, const char** failed_name) {
  static const char* const names[] = {"exp", "k_min", "primes", "mult", "unused"};
  cl_uint failed = 0;
  const cl_int st = set_args_in_order(k, &failed, a.exp, a.k_min, a.primes, a.k_mult, a.unused);
  *failed_name = failed < 5 ? names[failed] : "";
  return st;
}

cl_int bind_sv_sieve(cl::Kernel& k, const sv_sieve_args& a, const char** failed_name) {
  static const char* const names[] = {"ktab", "primes", "mult", "threads_per_grid", "savestate"};
  cl_uint failed = 0;
  const cl_int st = set_args_in_order(k, &failed, a.ktab, a.primes, a.k_mult, a.threads_per_grid, a.savestate);
  *failed_name = failed < 5 ? names[failed] : "";
  return st;
}

int gpu_sieve_init(run_state& rs, uint64_t exp, uint64_t k_min) {
  cl_kernel kernel = rs.device->row_kernel[KERNEL_SIEVE_INIT]();
  cl::Kernel bound(kernel, true);
  sv_init_args a;
  a.exp = exp;
  a.k_min = k_min;
  a.primes = rs.device->d_primes();
  a.k_mult = rs.device->d_k_mult();
  const char* failed = "";
  cl_int status = bind_sv_init(bound, a, &failed);
  if (status != CL_SUCCESS) {
    std::printf(msg::set_arg, status, failed);
    return 1;
  }
  uint32_t items = 0;
  if (launch(rs, kernel, &items) != 0) return 1;
  if (print_exec_status(rs) != 0) return 1;
  if (read_back(rs, rs.device->d_k_mult(), items * sizeof(uint32_t), rs.device->h_k_mult.get(), msg::read_mult_init) !=
      0)
    return 1;
  if (print_exec_status(rs) != 0) return 1;
  print_int_array("mult", items, reinterpret_cast<const int32_t*>(rs.device->h_k_mult.get()));
  return release_event(rs);
}

int gpu_sieve_run(run_state& rs, uint64_t& k_min) {
  cl_kernel kernel = rs.device->row_kernel[KERNEL_SIEVE]();
  const uint32_t threads = rs.threads_per_grid;
  cl::Kernel bound(kernel, true);
  sv_sieve_args a;
  a.ktab = rs.device->d_ktab[0]();
  a.primes = rs.device->d_primes();
  a.k_mult = rs.device->d_k_mult();
  a.threads_per_grid = threads;
  a.savestate = rs.device->d_savestate();
  const char* failed = "";
  cl_int status = bind_sv_sieve(bound, a, &failed);
  if (status != CL_SUCCESS) {
    std::printf(msg::set_arg, status, failed);
    return 1;
  }
  uint32_t items = 0;
  if (launch(rs, kernel, &items) != 0) return 1;
  if (read_back(rs, rs.device->d_ktab[0](), threads * sizeof(uint32_t), rs.device->h_ktab[0].get(), msg::read_ktab) !=
      0)
    return 1;
  print_int_array("ktab", threads, reinterpret_cast<const int32_t*>(rs.device->h_ktab[0].get()));
  if (read_back(rs, rs.device->d_k_mult(), items * sizeof(uint32_t), rs.device->h_k_mult.get(), msg::read_mult_run) !=
      0)
    return 1;
  print_int_array("mult", items, reinterpret_cast<const int32_t*>(rs.device->h_k_mult.get()));
  if (read_back(rs, rs.device->d_savestate(), 4 * sizeof(uint32_t), rs.device->h_savestate.get(), msg::read_save) != 0)
    return 1;
  // Word 0 counts offsets; each offset is one step of CLASS_STEP in k.
  k_min += CLASS_STEP * rs.device->h_savestate[0];
  print_int_array("save", 4, reinterpret_cast<const int32_t*>(rs.device->h_savestate.get()));
  std::printf(msg::sieved, static_cast<int>(rs.device->h_savestate[0]), static_cast<int>(threads),
              static_cast<unsigned long long>(k_min));
  return release_event(rs);
}

void print_int_array(const char* name, uint32_t count, const int32_t* values) {
  int n = std::printf(msg::head, name, static_cast<int>(count));
  uint32_t i = 0;
  while (i < count && n < LINE_LIMIT) n += std::printf(msg::value, values[i++]);
  if (i < count) {
    // Values left: the last three (fewer only when the name alone filled the line).
    if (count >= 3) {
      std::printf(msg::tail3, values[count - 3], values[count - 2], values[count - 1]);
    } else {
      std::printf("%s", msg::tail_open);
      for (uint32_t j = 0; j < count; j++) std::printf(msg::tail_value, values[j]);
      std::printf("%s", msg::line_end);
    }
  } else {
    std::printf("%s", msg::line_end);
  }
  if (count > 0 && values[count - 1] == 0) {
    uint32_t z = 0;
    while (z < count && values[count - 1 - z] == 0) z++;
    std::printf(msg::zeros, static_cast<int>(z));
  }
}
