// Host sieve of the candidates of one class.
#pragma once
#include <cstdint>

constexpr int SIEVE_SIZE_LIMIT = 36;  // kiB
constexpr int SIEVE_SIZE = 289731;    // 3*13*17*19*23 candidates per block
constexpr int SIEVE_SPLIT = 250;
constexpr int SIEVE_PRIMES_TABLE = 1000000;

void sieve_init();
void sieve_free();
uint32_t sieve_primes_below(uint32_t count, uint32_t exp);
void sieve_init_class(uint32_t count, uint32_t exp, uint64_t k_start);
void sieve_candidates(uint32_t* ktab, uint32_t n, uint32_t primes_used);
uint32_t sieve_mod_solve(uint32_t a, uint32_t m, uint32_t t);
// The odd-prime table (index 0 is 3); valid after sieve_init.
const uint32_t* sieve_prime_table();
