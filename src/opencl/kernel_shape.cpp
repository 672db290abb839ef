// The kernels' build options, their arithmetic shape for a device and the GPU
// VectorSize warning.
#include "opencl/kernel_shape.hpp"

#include <cstdlib>
#include <cstring>

#include "common/class_layout.hpp"
#include "common/gpu_types.hpp"

namespace {

// Registers per work item of the GPU shape (bench/gpu_static.sh): NVIDIA
// sm_86 36, 50, 86, 168, 255 and AMD gfx1030 31, 48, 86, 248, 256 VGPRs for
// VectorSize 1, 2, 4, 8, 16. From 8 the kernels spill to scratch memory on
// AMD, at 16 on both; 4 spills nowhere but halves the resident work-groups.
constexpr int SPILLING_VECTOR_SIZE = 8;

// Holds one %d for the VectorSize; vector_size_warning returns the text unformatted, so the caller
// has to fill it in.
constexpr const char* MSG_VECTOR_SIZE =
    "\nWARNING: with VectorSize=%d the kernels need more registers than a GPU keeps for a work item and\n"
    "         spill them to memory, which makes them slow. Please change to VectorSize=1 or 2.\n";

}  // namespace

const char* shape_name(kernel_shape s) {
  switch (s) {
    case kernel_shape::gpu:
      return "gpu";
    case kernel_shape::nvidia:
      return "nvidia";
    case kernel_shape::amd:
      return "amd";
    // Leaves the switch for the return below it, which also gives "cpu" for a value outside the
    // enum.
    case kernel_shape::cpu:
      break;
  }
  return "cpu";
}

namespace {

// The inverse of shape_name: an exact, case-sensitive match, so "AMD" is no shape. *out is written
// only on a match. A new shape has to join the list in the loop, or its name is never recognised.
bool shape_of_name(const char* name, kernel_shape* out) {
  if (name == nullptr) return false;
  for (kernel_shape s : {kernel_shape::cpu, kernel_shape::gpu, kernel_shape::nvidia, kernel_shape::amd})
    if (std::strcmp(name, shape_name(s)) == 0) {
      *out = s;
      return true;
    }
  return false;
}

}  // namespace

// The setting is tried first and wins even over the device type: "nvidia" forces that shape on a
// CPU, "cpu" on a graphics card. An unset or unknown setting falls through to the device's own
// data.
kernel_shape choose_shape(cl_device_type type, const char* detected, const char* setting) {
  kernel_shape s = kernel_shape::cpu;
  if (shape_of_name(setting, &s)) return s;
  // The type is a bit field, hence the mask; the 0 of a failed type query ends here too, as the
  // CPU shape.
  if ((type & CL_DEVICE_TYPE_GPU) == 0) return kernel_shape::cpu;
  // A detected "cpu" on a GPU device is passed over, so such a device gets the general GPU shape.
  if (shape_of_name(detected, &s) && s != kernel_shape::cpu) return s;
  return kernel_shape::gpu;
}

cl_device_type device_type_of(cl_device_id dev) {
  cl_device_type type = 0;
  if (clGetDeviceInfo(dev, CL_DEVICE_TYPE, sizeof type, &type, nullptr) != CL_SUCCESS) return 0;
  return type;
}

detected_device detect_cl_device(cl_device_id dev) {
  char platform_name[256] = "", platform_vendor[256] = "", name[256] = "", vendor[256] = "";
  cl_platform_id platform = nullptr;
  if (clGetDeviceInfo(dev, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) == CL_SUCCESS) {
    // A failed query leaves the buffer's content unspecified, so each string is emptied on its own
    // and the others are kept.
    if (clGetPlatformInfo(platform, CL_PLATFORM_NAME, sizeof platform_name, platform_name, nullptr) != CL_SUCCESS)
      platform_name[0] = 0;
    if (clGetPlatformInfo(platform, CL_PLATFORM_VENDOR, sizeof platform_vendor, platform_vendor, nullptr) != CL_SUCCESS)
      platform_vendor[0] = 0;
  }
  if (clGetDeviceInfo(dev, CL_DEVICE_NAME, sizeof name, name, nullptr) != CL_SUCCESS) name[0] = 0;
  if (clGetDeviceInfo(dev, CL_DEVICE_VENDOR, sizeof vendor, vendor, nullptr) != CL_SUCCESS) vendor[0] = 0;
  platform_name[sizeof platform_name - 1] = platform_vendor[sizeof platform_vendor - 1] = 0;
  name[sizeof name - 1] = vendor[sizeof vendor - 1] = 0;
  const cl_device_type type = device_type_of(dev);
  // The GPU bit is tested first and wins if several are set; 0 means the type query failed, and
  // other types, such as accelerators, become DEVICE_KIND_OTHER.
  const device_kind kind = (type & CL_DEVICE_TYPE_GPU) != 0   ? DEVICE_KIND_GPU
                           : (type & CL_DEVICE_TYPE_CPU) != 0 ? DEVICE_KIND_CPU
                           : type == 0                        ? DEVICE_KIND_UNKNOWN
                                                              : DEVICE_KIND_OTHER;
  return detect_device({platform_name, platform_vendor, name, vendor, kind});
}

const char* detected_shape(cl_device_id dev) {
  return detect_cl_device(dev).shape;
}

kernel_shape device_shape(cl_device_id dev) {
  return choose_shape(device_type_of(dev), detected_shape(dev), std::getenv(KERNEL_SHAPE_VARIABLE));
}

std::string build_options(const kernel_variant& v) {
  std::string o = "-I. -DVECTOR_SIZE=" + std::to_string(v.vector_size);
  if (v.optimize) o += " -O3";
  if (v.werror) o += " -Werror";
  // NVIDIA and AMD builds get this macro as well as their own below.
  if (v.shape != kernel_shape::cpu) o += " -DGPU_SHAPE";
  if (v.shape == kernel_shape::nvidia) o += " -DNVIDIA_SHAPE";
  if (v.shape == kernel_shape::amd) o += " -DAMD_SHAPE";
  if (v.small_exp) o += " -DSMALL_EXP";
  if (v.gpu_sieve) o += " -DCL_GPU_SIEVE";
  if (v.test_residues) o += " -DKORVIX_TEST_RESIDUES";
  if (v.test_chains) o += " -DKORVIX_TEST_CHAINS";
  if (v.residue == factor_residue::minus_one) o += " -DFACTOR_IS_MINUS_ONE";
  // Passed in every build, so the kernels are given the same step plan_launch uses for f_step and
  // the largest f.
  o += " -DCLASS_STEP=" + std::to_string(CLASS_STEP);
  return o;
}

const char* vector_size_warning(cl_device_type type, int vector_size) {
  // On a GPU, 4 gives no warning while 8 and 16 do.
  if ((type & CL_DEVICE_TYPE_GPU) == 0 || vector_size < SPILLING_VECTOR_SIZE) return nullptr;
  return MSG_VECTOR_SIZE;
}
