// Which arithmetic shape the kernels are built in for a device, and the
// VectorSize advice that goes with it.
#pragma once
#include <CL/cl.h>

#include <string>

// KORVIX_KERNEL_SHAPE: "gpu" forces the GPU shape on any device, "cpu" the
// CPU shape; unset or anything else, the device type decides.
constexpr const char* KERNEL_SHAPE_VARIABLE = "KORVIX_KERNEL_SHAPE";

// True when a device of this type, with this value of the setting (null when
// unset), gets the GPU shape.
bool use_gpu_shape(cl_device_type type, const char* setting);

// The extra build options for dev: " -DGPU_SHAPE" for the GPU shape, else
// nothing, so CPU devices keep their options. Reads the environment.
std::string kernel_shape_options(cl_device_id dev);

// The warning for a GPU device whose VectorSize makes the kernels spill
// registers, or null when there is none to give.
const char* vector_size_warning(cl_device_type type, int vector_size);

// The type of dev (0 when the query fails).
cl_device_type device_type_of(cl_device_id dev);
