// Device buffers and streams: a pipeline's buffers, the debug sieve's dump arrays.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// The stream buffers are made by pipeline::make_streams (opencl/pipeline.hpp).

// Page-aligned host memory for buffers created with CL_MEM_USE_HOST_PTR; free() releases it.
void* alloc_host_buffer(size_t bytes);

// Host memory of a buffer made with CL_MEM_USE_HOST_PTR (page-aligned by alloc_host_buffer).
struct host_memory_free {
  void operator()(uint32_t* p) const;
};
using host_words = std::unique_ptr<uint32_t[], host_memory_free>;
