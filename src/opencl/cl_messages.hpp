// Texts the device start-up and the OpenCL function test both print.
#pragma once

namespace cl_msg {
constexpr const char* platform_count = "Error %d: clGetPlatformsIDs(num)\n";
constexpr const char* platform_list = "Error %d: clGetPlatformsIDs\n";
constexpr const char* platform_vendor = "Error %d: clGetPlatformInfo(VENDOR)\n";
// Takes two ints, the platforms found and then the one asked for: -d 35 with two platforms prints
// 2 and 3.
constexpr const char* only_platforms =
    "Error: Only %d platforms found. Cannot use platform %d (bad parameter to option -d).\n";
constexpr const char* no_platform = "Error: No platform found\n";
constexpr const char* fallback_cpu = "GPU not found, fallback to CPU.\n";
constexpr const char* context_gpu = "Error %d: clCreateContextFromType(GPU)\n";
constexpr const char* context_cpu = "Error %d: clCreateContextFromType(CPU)\n";
// Not fatal, unlike the other context queries here: fetch_context_devices prints this, takes the
// count as 1 and goes on to read the list.
constexpr const char* num_devices = "Error %d: clGetContextInfo(CL_CONTEXT_NUM_DEVICES) - assuming one device\n";
constexpr const char* numdevs = "Error %d: clGetContextInfo(numdevs)\n";
constexpr const char* no_devices = "Error: no devices.\n";
constexpr const char* out_of_memory = "Error: Out of memory.\n";
constexpr const char* device_list = "Error %d: clGetContextInfo(devices)\n";
// Takes the usable device count and then the last digit of -d, so -d 13 with two devices prints 2
// and 3.
constexpr const char* only_devices =
    "Error: Only %d devices found. Cannot use device %d (bad parameter to option -d).\n";
// The second number is the device's place counted from 1, one more than the index used in the
// code.
constexpr const char* queue = "Error %d: clCreateCommandQueue(dev#%d)\n";
constexpr const char* create_program = "Error %d: clCreateProgramWithSource\n";
constexpr const char* build = "Error %d: clBuildProgram\n";
}  // namespace cl_msg

// The platform vendor whose platform -d 0..10 picks.
constexpr const char* AMD_VENDOR = "Advanced Micro Devices, Inc.";
