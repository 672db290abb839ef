// --CLtest: OpenCL start-up and a small kernel, step by step.
#pragma once

// Results of the test, and its exit codes: every step worked (0); the device
// started but the kernel could not be run on it (1); no device could be used,
// like a failed start-up (2).
constexpr int CLTEST_KERNEL_FAILED = 1;
constexpr int CLTEST_NO_DEVICE = 2;

#include "common/run_state.hpp"

int opencl_function_test(run_state& rs, int device_number);
