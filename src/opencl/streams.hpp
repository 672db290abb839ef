// Device buffers and streams: the session's buffers, the debug sieve's dump arrays.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/run_state.hpp"

// The stream buffers are made by device_session::make_streams (opencl/device.hpp).

// Page-aligned host memory for buffers created with CL_MEM_USE_HOST_PTR; free() releases it.
void* alloc_host_buffer(size_t bytes);
