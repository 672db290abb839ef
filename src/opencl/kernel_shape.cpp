#include "opencl/kernel_shape.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// Measured on the GPU targets (bench/gpu_static.sh): from VectorSize 4 the
// registers a work item needs cut the resident work-groups to a third or
// less, and at 8 and 16 they spill.
constexpr int SPILLING_VECTOR_SIZE = 4;

constexpr const char* MSG_VECTOR_SIZE =
    "\nWARNING: VectorSize=%d is slow on a GPU: the kernels then need more registers than the device\n"
    "         keeps per work item and spill them to memory. Please change to VectorSize=1 or 2.\n";

}  // namespace

bool use_gpu_shape(cl_device_type type, const char* setting) {
  if (setting != nullptr && std::strcmp(setting, "gpu") == 0) return true;
  if (setting != nullptr && std::strcmp(setting, "cpu") == 0) return false;
  return (type & CL_DEVICE_TYPE_GPU) != 0;
}

cl_device_type device_type_of(cl_device_id dev) {
  cl_device_type type = 0;
  if (clGetDeviceInfo(dev, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS) return 0;
  return type;
}

std::string kernel_shape_options(cl_device_id dev) {
  return use_gpu_shape(device_type_of(dev), std::getenv(KERNEL_SHAPE_VARIABLE)) ? " -DGPU_SHAPE" : "";
}

const char* vector_size_warning(cl_device_type type, int vector_size) {
  if ((type & CL_DEVICE_TYPE_GPU) == 0 || vector_size < SPILLING_VECTOR_SIZE) return nullptr;
  return MSG_VECTOR_SIZE;
}
