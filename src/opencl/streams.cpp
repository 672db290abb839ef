// Page-aligned host memory for the buffers made over it.
#include "opencl/streams.hpp"

#include <cstdlib>

namespace {
constexpr size_t PAGE = 4096;
}  // namespace

void* alloc_host_buffer(size_t bytes) {
  void* p = nullptr;
  // For zero bytes posix_memalign may give null or a pointer, so a whole page is asked for instead
  // and null can only mean failure.
  if (posix_memalign(&p, PAGE, bytes == 0 ? PAGE : bytes) != 0) return nullptr;
  return p;
}

void host_memory_free::operator()(uint32_t* p) const {
  std::free(p);
}
