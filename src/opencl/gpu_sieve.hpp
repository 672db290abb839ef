// Device-side sieve (host side).
#pragma once
#include <cstdint>

int gpu_sieve_init(uint32_t exp, uint64_t k_min);
int gpu_sieve_run(uint64_t& k_min);
void print_int_array(const char* name, uint32_t count, const int32_t* values);
