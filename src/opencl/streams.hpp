// Device buffers, streams and tear-down.
#pragma once

int init_CLstreams();
int opencl_cleanup();
