// Device buffers and streams: the session's buffers, the debug sieve's prime table.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"

// The stream buffers are made by device_session::make_streams (opencl/device.hpp).

constexpr uint32_t GPU_SIEVE_PRIMES = 1000000;

// Fills table with the GPU_SIEVE_PRIMES consecutive primes from 13 (returns 0).
int build_sieve_prime_table(uint32_t* table);

// Page-aligned host memory for buffers created with CL_MEM_USE_HOST_PTR; free() releases it.
void* alloc_host_buffer(size_t bytes);
