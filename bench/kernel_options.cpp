// Prints the build options of one kernel variant, so scripts compile the
// kernel file with the options the program would pass:
//
//   kernel_options [--vector N] [--shape cpu|gpu|nvidia|amd] [--gpu-shape] [--small-exp] [--gpu-sieve] [--residues]
//   [--no-O3] [--werror]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opencl/kernel_shape.hpp"

int main(int argc, char** argv) {
  kernel_variant v;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (std::strcmp(a, "--vector") == 0 && i + 1 < argc)
      v.vector_size = std::atoi(argv[++i]);
    else if (std::strcmp(a, "--gpu-shape") == 0)
      v.shape = kernel_shape::gpu;
    else if (std::strcmp(a, "--shape") == 0 && i + 1 < argc)
      v.shape = choose_shape(CL_DEVICE_TYPE_GPU, nullptr, argv[++i]);
    else if (std::strcmp(a, "--small-exp") == 0)
      v.small_exp = true;
    else if (std::strcmp(a, "--gpu-sieve") == 0)
      v.gpu_sieve = true;
    else if (std::strcmp(a, "--residues") == 0)
      v.test_residues = true;
    else if (std::strcmp(a, "--no-O3") == 0)
      v.optimize = false;
    else if (std::strcmp(a, "--werror") == 0)
      v.werror = true;
    else {
      std::fprintf(stderr, "usage: see the head of %s\n", __FILE__);
      return 1;
    }
  }
  std::printf("%s\n", build_options(v).c_str());
  return 0;
}
