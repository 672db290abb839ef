// Minimal raw OpenCL host code for the kernel tests and the kernel benchmark:
// one device, one out-of-order queue, programs built from the assembled kernel
// file. Independent of the program's own device layer on purpose.
#pragma once
#include <CL/cl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace clh {

// The CPU device of the PoCL platform (the machines' OpenCL driver), or the
// first device of the first platform when there is no such platform.
struct device {
  cl_platform_id platform = nullptr;
  cl_device_id id = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  std::string error;  // non-empty when start-up failed
  device();
  ~device();
  device(const device&) = delete;
  device& operator=(const device&) = delete;
  bool ok() const { return error.empty(); }
};

// The shared device of a test process (created on first use).
device& shared_device();

std::string read_text(const std::string& path);

struct program {
  cl_program id = nullptr;
  cl_int status = CL_SUCCESS;  // of clBuildProgram
  std::string log;
  program() = default;
  program(device& dev, const std::string& source, const std::string& options);
  ~program();
  program(program&& o) noexcept;
  program(const program&) = delete;
  program& operator=(const program&) = delete;
  bool ok() const { return status == CL_SUCCESS; }
  std::vector<std::string> kernel_names() const;
};

// A buffer over host memory that is read back with read().
struct buffer {
  cl_mem id = nullptr;
  size_t bytes = 0;
  buffer(device& dev, size_t bytes, const void* init = nullptr);
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
  void write(device& dev, const void* data);
  void read(device& dev, void* data);
};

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
