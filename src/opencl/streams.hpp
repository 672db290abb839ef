// Device buffers, streams and tear-down.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"

// Stream buffers (and the device sieve's) on *rs.device; 1 after a message.
int init_CLstreams(run_state& rs);
// Releases the kernels, the program, the buffers, the queue and the context, in that order.
int opencl_cleanup(run_state& rs);

constexpr uint32_t GPU_SIEVE_PRIMES = 1000000;

// Fills table with the GPU_SIEVE_PRIMES consecutive primes from 13 (returns 0).
int build_sieve_prime_table(uint32_t* table);

// Page-aligned host memory for buffers created with CL_MEM_USE_HOST_PTR; free() releases it.
void* alloc_host_buffer(size_t bytes);
