// The debug sieve of SieveOnGPU=1: one block of a class's candidates from the
// device sieve (opencl/device_sieve.*), read back and printed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"

class device_session;
struct settings;

// The depth of the debug sieve: the first GPU_SIEVE_KERNEL_PRIMES primes from
// 13 (13 ... 84067), those below the exponent; a dumped first hit of
// GPU_SIEVE_UNUSED marks a prime that takes no part.
constexpr uint32_t GPU_SIEVE_KERNEL_PRIMES = 8192;
constexpr uint32_t GPU_SIEVE_UNUSED = 0xFFFFFFFFu;

// The first hits the "mult" dumps show for a device limit of T work items per
// group: T when T is below 256, rounded down to a multiple of it in 256, else 256.
uint32_t gpu_sieve_mult_words(uint32_t max_threads_per_block);

// Start-up with SieveOnGPU=1: the debug sieve on the session's program (its
// kernels are the device sieve's). 0, or 1 with the message printed.
int gpu_sieve_start(device_session& dev, const settings& cfg);

// Prepares the class of k_min; dumps the first hits. 0, or 1 on failure.
int gpu_sieve_init(run_state& rs, uint64_t exp, uint64_t k_min);
// The next threads_per_grid candidates of the class from k_min into h_ktab[0]
// (offsets from k_min); k_min moves past the consumed candidates (by
// CLASS_STEP per offset). Dumps the block, the first hits from the new k_min
// and the save state. 0, or 1 on failure.
int gpu_sieve_run(run_state& rs, uint64_t& k_min);
// Debug dump of count values on one line (cut near 960 characters), plus the
// number of trailing zeros when the last value is 0.
void print_int_array(const char* name, uint32_t count, const int32_t* values);
