// Kernel argument binding and launch; candidate table and result layouts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"

// A new class: the next launch sets the class-constant kernel arguments again.
void launch_begin_class(run_state& rs);

// Leading bits of the exponent: exp = preinit * 2^shiftcount + (exp mod 2^shiftcount).
void exp_preinit(uint32_t exp, int32_t bit_max, int32_t* shiftcount, uint32_t* preinit);

// 2^preinit as the kernels' power argument, per family. Return 0, or 1 when
// preinit cannot be encoded (the words are then all zero).
int encode_preinit15(uint32_t preinit, uint32_t b_in[8]);       // 15-bit limbs from bit 30
int encode_preinit24(uint32_t preinit, uint32_t b_preinit[6]);  // 24-bit limbs
int encode_preinit32(uint32_t preinit, uint32_t b_preinit[6]);  // 32-bit limbs

// A block's first k as the kernels' k_base argument, per family.
void encode_k_base15(uint64_t k, uint32_t k_base[5]);
void encode_k_base24(uint64_t k, uint32_t k_base[3]);
void encode_k_base32(uint64_t k, uint32_t k_base[3]);

// Two-dimensional work sizes of a launch of threads_per_grid candidates.
void launch_work_sizes(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block, size_t global[2],
                       size_t local[2]);

// Work-group limit of a launch: the device's maximum threads per block, except
// on CPU devices, where one work-group runs on one core: there groups of at
// most CPU_GROUP_LIMIT work items spread even a small block over every core.
constexpr uint32_t CPU_GROUP_LIMIT = 256;
uint32_t launch_group_limit(int32_t gpu_type, uint32_t max_threads_per_block);

// Largest block size not above threads_per_grid whose every entry the work
// sizes above cover: a launch drops N mod T work items, and each work item
// answers for vector_size entries, so an uncovered entry would be a candidate
// never tested. Powers of two pass unchanged.
uint32_t launchable_threads_per_grid(uint32_t threads_per_grid, int32_t vector_size, uint32_t max_threads_per_block);

int run_kernel(run_state& rs, cl_kernel kernel, int stream, uint32_t exp, cl_mem res);
int run_kernel15(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[5], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_max, const uint32_t b_in[8]);
int run_kernel24(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_min63, const uint32_t b_preinit[6]);
int run_kernel32(run_state& rs, cl_kernel kernel, uint32_t exp, const uint32_t k_base[3], int stream, cl_mem res,
                 int32_t shiftcount, int32_t bit_min63, const uint32_t b_preinit[6]);
