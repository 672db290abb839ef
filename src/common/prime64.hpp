// Deterministic primality of 64-bit integers.
#pragma once
#include <cstdint>

// True when n is prime. Exact for every n < 2^64, and of about the same cost
// from 2^32 to 2^64 - 1: a strong probable-prime test to a base set known to
// admit no composite below 2^64, in Montgomery arithmetic.
bool is_prime_u64(uint64_t n);
