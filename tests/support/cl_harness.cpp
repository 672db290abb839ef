/*
 * Prepares one OpenCL device and runs kernels on it to completion, and turns k and the exponent
 * into the limb arrays kernels take. A device comes first, since programs and buffers are made in
 * its context. Failures are stored in its error text, a program's status or a buffer's empty
 * handle, so callers check those before going on. Transfers block and run waits on an event,
 * because the queue itself keeps no order.
 */
#include "cl_harness.hpp"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace clh {

device::device() {
  std::vector<cl::Platform> ps;
  if (cl::Platform::get(&ps) != CL_SUCCESS || ps.empty()) {
    error = "no OpenCL platform";
    return;
  }
  platform = ps[0];
  for (const cl::Platform& p : ps)
    if (p.getInfo<CL_PLATFORM_VENDOR>().find("pocl") != std::string::npos) platform = p;
  std::vector<cl::Device> ds;
  cl_int st = platform.getDevices(CL_DEVICE_TYPE_ALL, &ds);
  if (st != CL_SUCCESS || ds.empty()) {
    error = "no device, status " + std::to_string(st);
    return;
  }
  id = ds[0]();
  context = cl::Context(ds[0], nullptr, nullptr, nullptr, &st);
  if (st != CL_SUCCESS) {
    error = "creating the context: status " + std::to_string(st);
    return;
  }
  queue = cl::CommandQueue(context, ds[0], CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &st);
  if (st != CL_SUCCESS) error = "creating the queue: status " + std::to_string(st);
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
  handle = cl::Program(dev.context, source, false, &status);
  if (status != CL_SUCCESS) return;
  // The wrapper releases its handle when destroyed, so true makes it retain the borrowed id first.
  const cl::Device d(dev.id, true);
  status = handle.build(std::vector<cl::Device>{d}, options.c_str());
  std::string text;
  // The log is fetched even after a failed build, when it matters most; c_str() cuts it at the
  // first NUL.
  if (handle.getBuildInfo(d, CL_PROGRAM_BUILD_LOG, &text) == CL_SUCCESS) log = text.c_str();
}

std::vector<std::string> program::kernel_names() const {
  std::vector<std::string> names;
  std::string all;
  if (!handle() || handle.getInfo(CL_PROGRAM_KERNEL_NAMES, &all) != CL_SUCCESS) return names;
  std::stringstream ss(all.c_str());
  std::string name;
  while (std::getline(ss, name, ';'))
    if (!name.empty()) names.push_back(name);
  return names;
}

cl::Kernel program::kernel(const char* name, cl_int* st) const {
  return cl::Kernel(handle, name, st);
}

buffer::buffer(device& dev, size_t n, const void* init) : bytes(n) {
  cl_int st = CL_SUCCESS;
  // CL_MEM_COPY_HOST_PTR is an error with a null pointer, hence the flag only with init.
  handle =
      cl::Buffer(dev.context, CL_MEM_READ_WRITE | (init ? CL_MEM_COPY_HOST_PTR : 0), n, const_cast<void*>(init), &st);
  if (st != CL_SUCCESS) handle = cl::Buffer();
}

cl_int buffer::write(device& dev, const void* data) {
  return dev.queue.enqueueWriteBuffer(handle, CL_TRUE, 0, bytes, data);
}

cl_int buffer::read(device& dev, void* data) {
  return dev.queue.enqueueReadBuffer(handle, CL_TRUE, 0, bytes, data);
}

namespace {
cl::NDRange range(cl_uint dims, const size_t* s) {
  return dims == 1 ? cl::NDRange(s[0]) : dims == 2 ? cl::NDRange(s[0], s[1]) : cl::NDRange(s[0], s[1], s[2]);
}
}  // namespace

cl_int run(device& dev, const cl::Kernel& k, cl_uint dims, const size_t* global, const size_t* local) {
  // the queue is out of order: the kernel's own event says when it is done
  cl::Event done;
  cl_int st = dev.queue.enqueueNDRangeKernel(k, cl::NullRange, range(dims, global),
                                             local ? range(dims, local) : cl::NullRange, nullptr, &done);
  // A failed enqueue leaves done without an event, so there is nothing to wait for.
  if (st == CL_SUCCESS) st = done.wait();
  return st;
}

launch_size block_launch_size(uint32_t threads, int vector_size, uint32_t max_threads_per_block) {
  // For 4096 threads, vectors of 4 and T = 128, N is 1024 and global is {128, 8}. Both divisions
  // round down, so covering all threads needs exact multiples.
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
  // Four 15-bit limbs hold bits 0 to 59; the fifth takes the top four.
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
  // Takes exponent bits from the top, with bit s - 1 as the leading one, until value reaches
  // bit_max; exp needs enough bits for that. For 1000003 and 64, s is 20 and value runs 3, 7, 15,
  // 30, 61, 122, leaving shift 13.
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
    // V = 64 gives 34 / 15 = 2 and 34 % 15 = 4, so out[2] = 16; below 30 all words stay zero.
    if (v >= 30) out[(v - 30) / 15] = 1u << ((v - 30) % 15);
  } else {
    out[v / limb] = 1u << (v % limb);
  }
}

}  // namespace clh
