// The debug sieve of SieveOnGPU=1: one block of a class's candidates from the
// device sieve (opencl/device_sieve.*), read back and printed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "opencl/cl_cpp.hpp"

class device_sieve;

// The depth of the debug sieve: the first GPU_SIEVE_KERNEL_PRIMES primes from
// 13 (13 ... 84067), those below the exponent; a dumped first hit of
// GPU_SIEVE_UNUSED marks a prime that takes no part.
constexpr uint32_t GPU_SIEVE_KERNEL_PRIMES = 8192;
constexpr uint32_t GPU_SIEVE_UNUSED = 0xFFFFFFFFu;

// The first hits the "mult" dumps show for a device limit of T work items per
// group: T when T is below 256, rounded down to a multiple of it in 256, else 256.
uint32_t gpu_sieve_mult_words(uint32_t max_threads_per_block);

// Start-up with SieveOnGPU=1: the debug sieve on a device's program (its
// kernels are the device sieve's). Null after the message.
std::unique_ptr<device_sieve> gpu_sieve_start(cl_context context, cl_device_id device, cl_command_queue queue,
                                              const cl::Program& program, int32_t vector_size);

// What a debug-sieve call works on: the device's debug sieve, the device's
// work-group limit, the block size and the host arrays it fills (a block
// table of threads_per_grid words, the first-hit and save-state dumps).
struct gpu_sieve_io {
  device_sieve* sieve = nullptr;
  uint32_t max_threads_per_block = 0;
  uint32_t threads_per_grid = 0;
  uint32_t* ktab = nullptr;
  uint32_t* mult = nullptr;
  uint32_t* save = nullptr;
};

// Prepares the class of k_min; dumps the first hits. 0, or 1 on failure.
int gpu_sieve_init(const gpu_sieve_io& io, uint64_t exp, uint64_t k_min);
// The next threads_per_grid candidates of the class from k_min into io.ktab
// (offsets from k_min); k_min moves past the consumed candidates (by
// CLASS_STEP per offset). Dumps the block, the first hits from the new k_min
// and the save state. 0, or 1 on failure.
int gpu_sieve_run(const gpu_sieve_io& io, uint64_t& k_min);
// Debug dump of count values on one line (cut near 960 characters), plus the
// number of trailing zeros when the last value is 0.
void print_int_array(const char* name, uint32_t count, const int32_t* values);
