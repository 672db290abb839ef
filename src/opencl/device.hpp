// Platform and device selection, kernel build.
#pragma once
#include <cstdint>

#include "driver/run_state.hpp"

struct device_info_t {
  char name[128];
  char version[128];
  char vendor[128];
  char driver_version[128];
  char extensions[2048];
  uint64_t global_mem_cache_size;
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  uint32_t max_clock_frequency;
  uint32_t compute_units;
  uint32_t max_work_item_dimensions;
  uint32_t max_work_group_size;
  uint32_t max_work_item_sizes[10];
  uint32_t max_threads_per_block;
  uint32_t max_threads_per_grid;
};

extern cl_context context;
extern cl_device_id* devices;
extern cl_command_queue command_queue;
extern cl_program program;
extern device_info_t device_info;

constexpr const char* KERNEL_FILE = "korvix_Kernels.cl";

int init_CL(int device_number);
