// Which variant of the kernels is built for a device: the build options, the
// arithmetic shape, and the VectorSize advice that goes with it.
#pragma once
#include <CL/cl.h>

#include <string>

// One build of the kernel file. Every program, test, benchmark and tool gets
// its options from build_options, so a new variant is a field here and a
// macro in the kernels.
struct kernel_variant {
  int vector_size = 4;         // candidates per work item (VECTOR_SIZE)
  bool gpu_shape = false;      // GPU_SHAPE: uint limbs, no double precision
  bool small_exp = false;      // SMALL_EXP: speed hint for exponents below 2^31
  bool gpu_sieve = false;      // CL_GPU_SIEVE: the SieveOnGPU debug kernels
  bool test_residues = false;  // KORVIX_TEST_RESIDUES: the residue-writing test twins
  bool optimize = true;        // -O3 (a build that refuses it retries without)
  bool werror = false;         // -Werror (tests and tools: a warning is a fault)
};

// The options of a variant, e.g. "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE".
std::string build_options(const kernel_variant& v);

// KORVIX_KERNEL_SHAPE: "gpu" forces the GPU shape on any device, "cpu" the
// CPU shape; unset or anything else, the device type decides.
constexpr const char* KERNEL_SHAPE_VARIABLE = "KORVIX_KERNEL_SHAPE";

// True when a device of this type, with this value of the setting (null when
// unset), gets the GPU shape.
bool use_gpu_shape(cl_device_type type, const char* setting);

// use_gpu_shape for dev with the environment's setting.
bool device_gets_gpu_shape(cl_device_id dev);

// The warning for a GPU device whose VectorSize makes the kernels spill
// registers, or null when there is none to give.
const char* vector_size_warning(cl_device_type type, int vector_size);

// The type of dev (0 when the query fails).
cl_device_type device_type_of(cl_device_id dev);
