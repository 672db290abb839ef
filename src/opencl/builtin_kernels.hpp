// The kernel source built into the program (the pieces in kernels/, in
// file-name order), compiled when no kernel file in the working directory
// overrides it. The build writes its definition.
#pragma once

#include <string>

const std::string& builtin_kernel_source();
