// Kernel argument binding and launch; candidate table and result layouts.
#pragma once
#include <cstdint>

#include "driver/run_state.hpp"

extern int class_args_pending;

// Leading bits of the exponent: exp = preinit * 2^shiftcount + (exp mod 2^shiftcount).
void exp_preinit(uint32_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit);

int run_kernel(cl_kernel kernel, int stream, uint32_t exp, cl_mem res);
int run_kernel15(cl_kernel kernel, uint32_t exp, const uint32_t k_base[5], int stream, cl_mem res, int32_t shiftcount,
                 int32_t bit_max, const uint32_t b_in[8]);
int run_kernel24(cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res, int32_t shiftcount,
                 int32_t bit_min63, const uint32_t b_preinit[6]);
int run_kernel32(cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res, int32_t shiftcount,
                 int32_t bit_min63, const uint32_t b_preinit[6]);
