// The device start-up of korvix in tests: a session built from a settings record.
#pragma once

#include <cstdint>
#include <memory>

#include "common/run_state.hpp"
#include "common/settings_record.hpp"
#include "opencl/device.hpp"

namespace testutil {

// The steps korvix's start-up takes on a device, from a settings record:
// the device of device_number (11: the machines' CPU driver) with the program
// built for s, then, when threads_per_grid is not 0, the stream buffers of
// s.num_streams blocks of threads_per_grid candidates. rs (cfg, gpu_type,
// threads_per_grid, device) is set as start-up sets it; *rc gets 0 or the
// code of the step that failed. The session is returned even when a step
// failed, holding what the steps made.
std::unique_ptr<device_session> start_session(run_state& rs, const settings& s, uint32_t threads_per_grid, int* rc,
                                              int device_number = 11);

}  // namespace testutil
