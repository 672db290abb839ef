#include "cl_harness.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace clh {

device::device() {
  cl_uint n = 0;
  if (clGetPlatformIDs(0, nullptr, &n) != CL_SUCCESS || n == 0) {
    error = "no OpenCL platform";
    return;
  }
  std::vector<cl_platform_id> ps(n);
  clGetPlatformIDs(n, ps.data(), nullptr);
  platform = ps[0];
  for (cl_platform_id p : ps) {
    char vendor[256] = {0};
    clGetPlatformInfo(p, CL_PLATFORM_VENDOR, sizeof vendor - 1, vendor, nullptr);
    if (std::strstr(vendor, "pocl")) platform = p;
  }
  cl_int st = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &id, nullptr);
  if (st != CL_SUCCESS) {
    error = "no device, status " + std::to_string(st);
    return;
  }
  context = clCreateContext(nullptr, 1, &id, nullptr, nullptr, &st);
  if (st != CL_SUCCESS) {
    error = "clCreateContext " + std::to_string(st);
    return;
  }
  queue = clCreateCommandQueue(context, id, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &st);
  if (st != CL_SUCCESS) error = "clCreateCommandQueue " + std::to_string(st);
}

device::~device() {
  if (queue) clReleaseCommandQueue(queue);
  if (context) clReleaseContext(context);
}

device& shared_device() {
  static device dev;
  return dev;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

program::program(device& dev, const std::string& source, const std::string& options) {
  const char* text = source.c_str();
  size_t len = source.size();
  id = clCreateProgramWithSource(dev.context, 1, &text, &len, &status);
  if (status != CL_SUCCESS) return;
  status = clBuildProgram(id, 1, &dev.id, options.c_str(), nullptr, nullptr);
  size_t n = 0;
  if (clGetProgramBuildInfo(id, dev.id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n) == CL_SUCCESS && n > 1) {
    std::vector<char> buf(n + 1, 0);
    clGetProgramBuildInfo(id, dev.id, CL_PROGRAM_BUILD_LOG, n, buf.data(), nullptr);
    log = buf.data();
  }
}

program::program(program&& o) noexcept : id(o.id), status(o.status), log(std::move(o.log)) {
  o.id = nullptr;
}

program::~program() {
  if (id) clReleaseProgram(id);
}

std::vector<std::string> program::kernel_names() const {
  std::vector<std::string> names;
  size_t n = 0;
  if (!id || clGetProgramInfo(id, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &n) != CL_SUCCESS) return names;
  std::string all(n, '\0');
  clGetProgramInfo(id, CL_PROGRAM_KERNEL_NAMES, n, &all[0], nullptr);
  all.resize(std::strlen(all.c_str()));
  std::stringstream ss(all);
  std::string name;
  while (std::getline(ss, name, ';'))
    if (!name.empty()) names.push_back(name);
  return names;
}

buffer::buffer(device& dev, size_t n, const void* init) : bytes(n) {
  cl_int st;
  id = clCreateBuffer(dev.context, CL_MEM_READ_WRITE | (init ? CL_MEM_COPY_HOST_PTR : 0), n, const_cast<void*>(init),
                      &st);
  if (st != CL_SUCCESS) id = nullptr;
}

buffer::~buffer() {
  if (id) clReleaseMemObject(id);
}

void buffer::write(device& dev, const void* data) {
  clEnqueueWriteBuffer(dev.queue, id, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr);
}

void buffer::read(device& dev, void* data) {
  clEnqueueReadBuffer(dev.queue, id, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr);
}

launch_size block_launch_size(uint32_t threads, int vector_size, uint32_t max_threads_per_block) {
  uint32_t n = threads / (uint32_t)vector_size, t = max_threads_per_block;
  launch_size s;
  s.global[0] = n < t ? n : t;
  s.global[1] = n > t ? n / t : 1;
  s.local[0] = s.global[0];
  s.local[1] = 1;
  return s;
}

void encode_k_base24(uint64_t k, uint32_t out[3]) {
  out[0] = (uint32_t)(k & 0xFFFFFF);
  out[1] = (uint32_t)((k >> 24) & 0xFFFFFF);
  out[2] = (uint32_t)(k >> 48);
}

void encode_k_base32(uint64_t k, uint32_t out[3]) {
  out[0] = (uint32_t)k;
  out[1] = (uint32_t)(k >> 32);
  out[2] = 0;
}

void encode_k_base15(uint64_t k, uint32_t out[5]) {
  for (int i = 0; i < 4; i++) out[i] = (uint32_t)((k >> (15 * i)) & 0x7FFF);
  out[4] = (uint32_t)(k >> 60);
}

void exponent_split(uint32_t exp, int bit_max, int* shiftcount, int* v) {
  int s = 10;
  if (exp > 1024)
    for (s = 11; s < 32 && (1ull << s) < exp; s++) {
    }
  int shift = s - 1;
  int value = 1;
  do {
    shift--;
    value = 2 * value + (int)((exp >> shift) & 1);
  } while (value < bit_max);
  *shiftcount = shift;
  *v = value;
}

void encode_preinit(int v, int limb, uint32_t out[8]) {
  std::memset(out, 0, 8 * sizeof(uint32_t));
  if (limb == 15) {
    if (v >= 30) out[(v - 30) / 15] = 1u << ((v - 30) % 15);
  } else {
    out[v / limb] = 1u << (v % limb);
  }
}

}  // namespace clh
