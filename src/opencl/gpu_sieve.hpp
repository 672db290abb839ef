// Device-side sieve (host side).
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"
#include "opencl/cl_cpp.hpp"

// The arguments of the SieveOnGPU kernels in their declaration order
// (kernels/80_sieve.cl); each call binds all of them.
struct sv_init_args {
  cl_ulong exp = 0;
  cl_ulong k_min = 0;
  cl_mem primes = nullptr;
  cl_mem k_mult = nullptr;
  cl_int unused = 42;
};
struct sv_sieve_args {
  cl_mem ktab = nullptr;
  cl_mem primes = nullptr;
  cl_mem k_mult = nullptr;
  cl_uint threads_per_grid = 0;
  cl_mem savestate = nullptr;
};
// The OpenCL status of the first failure, its argument's name in *failed_name.
cl_int bind_sv_init(cl::Kernel& k, const sv_init_args& a, const char** failed_name);
cl_int bind_sv_sieve(cl::Kernel& k, const sv_sieve_args& a, const char** failed_name);

// What the sieve kernels use (kept equal to the kernel file's SV_ values):
// the first GPU_SIEVE_KERNEL_PRIMES primes of the table, those below the
// exponent; k_mult[j] = GPU_SIEVE_UNUSED marks a prime that takes no part.
constexpr uint32_t GPU_SIEVE_KERNEL_PRIMES = 8192;
constexpr uint32_t GPU_SIEVE_UNUSED = 0xFFFFFFFFu;

// Work sizes of both sieve kernels for a device limit of T work items per
// group; returns W, the number of work items (at most 256).
uint32_t gpu_sieve_work_sizes(uint32_t max_threads_per_block, size_t global[2], size_t local[2]);

// Prepares the class of k_min; dumps k_mult. 0, 1 on failure, TF_FATAL when the event cannot be released.
int gpu_sieve_init(run_state& rs, uint64_t exp, uint64_t k_min);
// One block of threads_per_grid candidates into h_ktab[0]; k_min moves past the
// consumed candidates (by CLASS_STEP per offset). Same results as gpu_sieve_init.
int gpu_sieve_run(run_state& rs, uint64_t& k_min);
// Debug dump of count values on one line (cut near 960 characters), plus the
// number of trailing zeros when the last value is 0.
void print_int_array(const char* name, uint32_t count, const int32_t* values);
