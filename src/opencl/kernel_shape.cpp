// The kernels' build options, their arithmetic shape for a device and the GPU
// VectorSize warning.
#include "opencl/kernel_shape.hpp"

#include <cstdlib>
#include <cstring>

#include "common/class_layout.hpp"

namespace {

// Registers per work item of the GPU shape (bench/gpu_static.sh): NVIDIA
// sm_86 36, 50, 86, 168, 255 and AMD gfx1030 31, 48, 86, 248, 256 VGPRs for
// VectorSize 1, 2, 4, 8, 16. From 8 the kernels spill to scratch memory on
// AMD, at 16 on both; 4 spills nowhere but halves the resident work-groups.
constexpr int SPILLING_VECTOR_SIZE = 8;

constexpr const char* MSG_VECTOR_SIZE =
    "\nWARNING: with VectorSize=%d the kernels need more registers than a GPU keeps for a work item and\n"
    "         spill them to memory, which makes them slow. Please change to VectorSize=1 or 2.\n";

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

bool device_gets_gpu_shape(cl_device_id dev) {
  return use_gpu_shape(device_type_of(dev), std::getenv(KERNEL_SHAPE_VARIABLE));
}

std::string build_options(const kernel_variant& v) {
  std::string o = "-I. -DVECTOR_SIZE=" + std::to_string(v.vector_size);
  if (v.optimize) o += " -O3";
  if (v.werror) o += " -Werror";
  if (v.gpu_shape) o += " -DGPU_SHAPE";
  if (v.small_exp) o += " -DSMALL_EXP";
  if (v.gpu_sieve) o += " -DCL_GPU_SIEVE";
  if (v.test_residues) o += " -DKORVIX_TEST_RESIDUES";
  o += " -DCLASS_STEP=" + std::to_string(CLASS_STEP);
  return o;
}

const char* vector_size_warning(cl_device_type type, int vector_size) {
  if ((type & CL_DEVICE_TYPE_GPU) == 0 || vector_size < SPILLING_VECTOR_SIZE) return nullptr;
  return MSG_VECTOR_SIZE;
}
