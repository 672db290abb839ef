// --CLtest: OpenCL start-up and a small kernel, step by step.
#pragma once
void opencl_function_test(int device_number);
