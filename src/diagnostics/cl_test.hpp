#pragma once
void opencl_function_test(int device_number);
