// GPU type table and detection from the device's name and vendor.
#pragma once
#include <cstdint>

struct gpu_type_info {
  int32_t type;
  int32_t compute_elements;  // per compute unit
  char name[8];
};

enum : int32_t {
  GPU_AUTO = 0,
  GPU_VLIW4 = 1,
  GPU_VLIW5 = 2,
  GPU_GCN = 3,
  GPU_CPU = 4,
  GPU_APU = 5,
  GPU_NVIDIA = 6,
  GPU_UNKNOWN = 7
};

constexpr int GPU_TYPE_COUNT = 8;
extern const gpu_type_info gpu_types[GPU_TYPE_COUNT];

// Detected type for a device (never 0); prints the unknown-device warning
// (naming inifile) when nothing matches and returns GPU_VLIW5.
int32_t detect_gpu_type(const char* name, const char* vendor, const char* inifile);
