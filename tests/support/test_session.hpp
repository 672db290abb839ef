// The device start-up of korvix in tests: a session built from a settings record.
#pragma once

#include <cstdint>
#include <memory>

#include "common/run_state.hpp"
#include "common/settings_record.hpp"
#include "opencl/device.hpp"
#include "opencl/pipeline.hpp"

namespace testutil {

// A started device and the pass's pipeline over it, used like a pointer to
// the session; the pipeline goes first.
class started_device {
 public:
  device_session* operator->() const { return session_.get(); }
  device_session& operator*() const { return *session_; }
  device_session* get() const { return session_.get(); }
  explicit operator bool() const { return session_ != nullptr; }
  pipeline& pipe() const { return *pipe_; }
  void reset() {
    pipe_.reset();
    session_.reset();
  }

  std::unique_ptr<device_session> session_;
  std::unique_ptr<pipeline> pipe_;
};

// The steps korvix's start-up takes on a device, from a settings record:
// the device of device_number (11: the machines' CPU driver) with the program
// built for s, then, when threads_per_grid is not 0, the pipeline's stream
// buffers of s.num_streams blocks of threads_per_grid candidates. rs (cfg,
// gpu_type, threads_per_grid, device, pipe) is set as start-up sets it; *rc
// gets 0 or the code of the step that failed. The session is returned even
// when a step failed, holding what the steps made.
started_device start_session(run_state& rs, const settings& s, uint32_t threads_per_grid, int* rc,
                             int device_number = 11);

}  // namespace testutil
