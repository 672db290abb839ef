// GPU type table and detection from the device's names, vendors and type.
#pragma once
#include <cstdint>

struct gpu_type_info {
  int32_t type;
  int32_t compute_elements;  // per compute unit
  char name[8];
};

// The numbers are what run_state::gpu_type holds and the settings file names;
// new families take new numbers at the end.
enum : int32_t {
  GPU_AUTO = 0,
  GPU_VLIW4 = 1,
  GPU_VLIW5 = 2,
  GPU_GCN = 3,
  GPU_CPU = 4,
  GPU_APU = 5,
  GPU_NVIDIA = 6,
  GPU_UNKNOWN = 7,
  GPU_RDNA = 8,
  GPU_INTEL = 9,
  GPU_APPLE = 10,
  GPU_MALI = 11,
  GPU_ADRENO = 12
};

constexpr int GPU_TYPE_COUNT = 13;
extern const gpu_type_info gpu_types[GPU_TYPE_COUNT];

// The device type as the driver reports it (CL_DEVICE_TYPE_*), kept free of
// the OpenCL headers; UNKNOWN when it is not known.
enum device_kind : int32_t { DEVICE_KIND_UNKNOWN = 0, DEVICE_KIND_GPU, DEVICE_KIND_CPU, DEVICE_KIND_OTHER };

// What the driver says about a device; null or empty where it says nothing.
struct device_strings {
  const char* platform_name;
  const char* platform_vendor;
  const char* name;
  const char* vendor;
  device_kind kind;
};

// The detected row of a device.
struct detected_device {
  int32_t type;              // row of gpu_types; GPU_UNKNOWN when nothing matched
  const char* shape;         // arithmetic shape of the kernels: "cpu", "gpu", "nvidia" or "amd"
  int32_t compute_elements;  // per compute unit, as this driver counts its units
  int32_t vector_size;       // the VectorSize that fits the device
};

// The row for the device, without a message.
detected_device detect_device(const device_strings& dev);

// The row for the device; prints the unknown-device warning (naming inifile)
// when nothing matches.
detected_device detect_gpu_type(const device_strings& dev, const char* inifile);
