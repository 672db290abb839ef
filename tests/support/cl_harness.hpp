// Host code for the kernel tests and the kernel benchmarks: one device, one
// out-of-order queue, programs built from the assembled kernel file with the
// options of build_options. Everything is held by the C++ bindings' objects
// (opencl/cl_cpp.hpp), so nothing is released by hand; kernels take their
// arguments through the program's typed binders (opencl/launch.hpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "opencl/cl_cpp.hpp"

namespace clh {

// The CPU device of the PoCL platform (the machines' OpenCL driver), or the
// first device of the first platform when there is no such platform.
struct device {
  cl::Platform platform;
  cl_device_id id = nullptr;  // a root device: nothing to release
  cl::Context context;
  cl::CommandQueue queue;
  std::string error;  // non-empty when start-up failed
  device();
  device(const device&) = delete;
  device& operator=(const device&) = delete;
  bool ok() const { return error.empty(); }
};

// The shared device of a test process (created on first use).
device& shared_device();

std::string read_text(const std::string& path);

struct program {
  cl::Program handle;
  cl_int status = CL_SUCCESS;  // of the build
  std::string log;
  program() = default;
  program(device& dev, const std::string& source, const std::string& options);
  bool ok() const { return status == CL_SUCCESS; }
  std::vector<std::string> kernel_names() const;
  // The kernel of that name; *status gets the creation's status.
  cl::Kernel kernel(const char* name, cl_int* status) const;
};

// A device buffer, filled from init when given, read back with read().
struct buffer {
  cl::Buffer handle;
  size_t bytes = 0;
  buffer(device& dev, size_t bytes, const void* init = nullptr);
  cl_mem mem() const { return handle(); }
  cl_int write(device& dev, const void* data);
  cl_int read(device& dev, void* data);
};

// Enqueues k over dims dimensions (local null: the driver's choice) and
// waits for it; the status of the first failing step.
cl_int run(device& dev, const cl::Kernel& k, cl_uint dims, const size_t* global, const size_t* local);

// Work sizes of a block the way the program launches it: N = threads /
// vector_size work items, global {min(N, T), N / T or 1}, local {min(N, T), 1}.
struct launch_size {
  size_t global[2];
  size_t local[2];
};
launch_size block_launch_size(uint32_t threads, int vector_size, uint32_t max_threads_per_block);

// Candidates f = 2 k p + 1 and their 32-bit limb form.
struct u96 {
  uint32_t w[3];  // least significant first
};

// Host-side encodings of the calling convention.
void encode_k_base24(uint64_t k, uint32_t out[3]);
void encode_k_base32(uint64_t k, uint32_t out[3]);
void encode_k_base15(uint64_t k, uint32_t out[5]);
// The exponent split: shiftcount and V with bit_max <= V <= 2 bit_max - 1.
void exponent_split(uint32_t exp, int bit_max, int* shiftcount, int* v);
// 2^V as eight words of a family: limb = 24 or 32 (from bit 0), 15 (b_in, from bit 30).
void encode_preinit(int v, int limb, uint32_t out[8]);

}  // namespace clh
