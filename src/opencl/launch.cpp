// Kernel argument binding and launch; candidate table and result layouts.
#include "opencl/launch.hpp"

#include <cstdio>
#include <cstring>

#include "common/gpu_types.hpp"
#include "opencl/device.hpp"
#include "opencl/kernels.hpp"

namespace {

namespace msg {
constexpr const char* arg_error = "Error %d: Setting kernel argument. (%s)\n";
constexpr const char* arg_warning = "Warning %d: Setting kernel argument. (%s)\n";
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel), stream %d\n";
}  // namespace msg

// Sets one argument; prints the error line and returns 1 on failure.
int set_arg(cl_kernel kernel, cl_uint index, size_t size, const void* value, const char* name) {
  cl_int status = clSetKernelArg(kernel, index, size, value);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::arg_error, status, name);
    return 1;
  }
  return 0;
}

// Bit-level arguments only tune the kernels: a failure is a warning.
void set_arg_warn(cl_kernel kernel, cl_uint index, int32_t value, const char* name) {
  cl_int status = clSetKernelArg(kernel, index, sizeof value, &value);
  if (status != CL_SUCCESS) std::fprintf(stderr, msg::arg_warning, status, name);
}

int encode_power(uint32_t preinit, uint32_t first_bit, uint32_t width, uint32_t* words, uint32_t count) {
  std::memset(words, 0, count * sizeof(uint32_t));
  if (preinit < first_bit) return 1;
  uint32_t word = (preinit - first_bit) / width;
  if (word >= count) return 1;
  words[word] = 1u << ((preinit - first_bit) % width);
  return 0;
}

}  // namespace

void exp_preinit(uint32_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit) {
  int32_t s = 10;
  if (exp > 1024) {
    s = 11;
    while ((uint64_t{1} << s) < exp) s++;
  }
  int32_t shift = s - 1;
  uint32_t v = 1;  // the leading one, bit s - 1
  do {
    shift--;
    v = 2 * v + ((exp >> shift) & 1u);
  } while (static_cast<int32_t>(v) < bit_max && shift > 0);
  *shiftcount = shift;
  *preinit = v;
}

int encode_preinit15(uint32_t preinit, uint32_t b_in[8]) {
  return encode_power(preinit, 30, 15, b_in, 8);
}
int encode_preinit24(uint32_t preinit, uint32_t b_preinit[6]) {
  return encode_power(preinit, 0, 24, b_preinit, 6);
}
int encode_preinit32(uint32_t preinit, uint32_t b_preinit[6]) {
  return encode_power(preinit, 0, 32, b_preinit, 6);
}

void encode_k_base15(uint64_t k, uint32_t k_base[5]) {
  for (int i = 0; i < 4; i++) k_base[i] = static_cast<uint32_t>((k >> (15 * i)) & 0x7fff);
  k_base[4] = static_cast<uint32_t>(k >> 60);
}

void encode_k_base24(uint64_t k, uint32_t k_base[3]) {
  k_base[0] = static_cast<uint32_t>(k & 0xffffff);
  k_base[1] = static_cast<uint32_t>((k >> 24) & 0xffffff);
  k_base[2] = static_cast<uint32_t>(k >> 48);
}

void encode_k_base32(uint64_t k, uint32_t k_base[3]) {
  k_base[0] = static_cast<uint32_t>(k);
  k_base[1] = static_cast<uint32_t>(k >> 32);
  k_base[2] = 0;
}

void launch_work_sizes(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block, size_t global[2],
                       size_t local[2]) {
  const size_t n = threads_per_grid / static_cast<uint32_t>(vector_size);
  const size_t t = max_threads_per_block;
  global[0] = n < t ? n : t;
  global[1] = n > t ? n / t : 1;
  local[0] = global[0];
  local[1] = 1;
}

uint32_t launch_group_limit(int32_t gpu_type, uint32_t max_threads_per_block) {
  if (gpu_type == GPU_CPU && max_threads_per_block > CPU_GROUP_LIMIT) return CPU_GROUP_LIMIT;
  return max_threads_per_block;
}

uint32_t launchable_threads_per_grid(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block) {
  const uint32_t v = vector_size > 0 ? static_cast<uint32_t>(vector_size) : 1;
  const uint32_t t = max_threads_per_block > 0 ? max_threads_per_block : 1;
  uint64_t n = threads_per_grid / v;
  if (n > t) n -= n % t;
  if (n == 0) n = 1;
  return static_cast<uint32_t>(n * v);
}

void launch_begin_class(run_state& rs) {
  rs.device->class_args_pending = 1;
}

int run_kernel(run_state& rs, cl_kernel kernel, int stream, uint32_t exp, cl_mem res) {
  device_context& dev = *rs.device;
  if (dev.class_args_pending == 1) {
    if (set_arg(kernel, 0, sizeof exp, &exp, "exp") != 0) return 1;
    if (set_arg(kernel, 5, sizeof res, &res, "res") != 0) return 1;
    dev.class_args_pending = 0;
  }
  if (set_arg(kernel, 2, sizeof(cl_mem), &rs.d_ktab[stream], "k_tab") != 0) return 1;
  size_t global[2], local[2];
  launch_work_sizes(rs.threads_per_grid, rs.cfg->vector_size,
                    launch_group_limit(rs.gpu_type, dev.device_info.max_threads_per_block), global, local);
  cl_int status = clEnqueueNDRangeKernel(dev.command_queue, kernel, 2, nullptr, global, local, 1,
                                         &rs.copy_event[stream], &rs.exec_event[stream]);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::enqueue, status, stream);
    return 1;
  }
  clFlush(dev.command_queue);
  return 0;
}

int run_kernel15(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[5], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_max, const uint32_t b_in[8]) {
  if (rs.device->class_args_pending == 1) {
    if (set_arg(kernel, 3, sizeof shiftcount, &shiftcount, "shiftcount") != 0) return 1;
    if (set_arg(kernel, 4, 8 * sizeof(uint32_t), b_in, "b_in") != 0) return 1;
    set_arg_warn(kernel, 6, bit_max, "bit_max");
  }
  if (set_arg(kernel, 1, 5 * sizeof(uint32_t), k_base, "k_base") != 0) return 1;
  return run_kernel(rs, kernel, stream, exp, res);
}

namespace {

int run_kernel_3limb(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res,
                     int32_t shiftcount, int32_t bit_min63, const uint32_t b_preinit[6], bool has_bit_min) {
  if (rs.device->class_args_pending == 1) {
    if (set_arg(kernel, 3, sizeof shiftcount, &shiftcount, "shiftcount") != 0) return 1;
    uint32_t words[8] = {0};
    std::memcpy(words, b_preinit, 6 * sizeof(uint32_t));
    if (set_arg(kernel, 4, sizeof words, words, "b_preinit") != 0) return 1;
    if (has_bit_min) set_arg_warn(kernel, 6, bit_min63, "bit_min");
  }
  if (set_arg(kernel, 1, 3 * sizeof(uint32_t), k_base, "k_base") != 0) return 1;
  return run_kernel(rs, kernel, stream, exp, res);
}

}  // namespace

int run_kernel24(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_min63, const uint32_t b_preinit[6]) {
  const kernel_info* row = kernel_row_of(kernel);
  const bool has_bit_min = row != nullptr && row->bit_arg == BIT_ARG_MIN;
  return run_kernel_3limb(rs, kernel, exp, k_base, stream, res, shiftcount, bit_min63, b_preinit, has_bit_min);
}

int run_kernel32(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_min63, const uint32_t b_preinit[6]) {
  // Every 32-bit row takes bit_min (see the kernel table).
  return run_kernel_3limb(rs, kernel, exp, k_base, stream, res, shiftcount, bit_min63, b_preinit, true);
}
