// Which variant of the kernels is built for a device: the build options, the
// arithmetic shape, and the VectorSize advice that goes with it.
#pragma once
#include <CL/cl.h>

#include <string>

#include "common/gpu_types.hpp"
#include "common/number_form.hpp"

// One build of the kernel file. Every program, test, benchmark and tool gets
// its options from build_options, so a new variant is a field here and a
// macro in the kernels.
// The arithmetic's shape: CPU drivers; graphics cards in general (GPU_SHAPE:
// uint limbs, no double precision); NVIDIA's (NVIDIA_SHAPE with GPU_SHAPE:
// the three-limb step on inline PTX carry chains) and AMD's (AMD_SHAPE with
// GPU_SHAPE).
enum class kernel_shape { cpu, gpu, nvidia, amd };

// "cpu", "gpu", "nvidia" or "amd".
const char* shape_name(kernel_shape s);

struct kernel_variant {
  int vector_size = 4;                     // candidates per work item (VECTOR_SIZE)
  kernel_shape shape = kernel_shape::cpu;  // GPU_SHAPE, NVIDIA_SHAPE, AMD_SHAPE
  bool small_exp = false;                  // SMALL_EXP: speed hint for exponents below 2^31
  bool gpu_sieve = false;                  // CL_GPU_SIEVE: SieveOnGPU=1 (for kernel files that use it)
  bool test_residues = false;              // KORVIX_TEST_RESIDUES: the residue-writing test twins
  bool test_chains = false;                // KORVIX_TEST_CHAINS: the carry-chain test kernel
  bool optimize = true;                    // -O3 (a build that refuses it retries without)
  bool werror = false;                     // -Werror (tests and tools: a warning is a fault)
  // FACTOR_IS_MINUS_ONE for minus_one: the number form whose factors the kernels report
  factor_residue residue = factor_residue::one;
};

// The options of a variant, e.g. "-I. -DVECTOR_SIZE=4 -O3 -DGPU_SHAPE".
std::string build_options(const kernel_variant& v);

// KORVIX_KERNEL_SHAPE: "nvidia", "amd", "gpu" or "cpu" forces that shape on
// any device; unset or anything else, the device decides.
constexpr const char* KERNEL_SHAPE_VARIABLE = "KORVIX_KERNEL_SHAPE";

// The shape for a device of this type whose detected row names the shape
// `detected` (null when not known), with this value of the setting (null when
// unset). A device that is not a GPU gets the CPU shape whatever its row says.
kernel_shape choose_shape(cl_device_type type, const char* detected, const char* setting);

// dev's row from detect_device (platform, name, vendor, type).
detected_device detect_cl_device(cl_device_id dev);
// The shape named by that row.
const char* detected_shape(cl_device_id dev);

// choose_shape for dev: its detected shape and the environment's setting.
kernel_shape device_shape(cl_device_id dev);

// The warning for a GPU device whose VectorSize makes the kernels spill
// registers, or null when there is none to give.
const char* vector_size_warning(cl_device_type type, int vector_size);

// The type of dev (0 when the query fails).
cl_device_type device_type_of(cl_device_id dev);
