// The device start-up of korvix in tests: a session built from a settings record.
#include "support/test_session.hpp"

namespace testutil {

started_device start_session(run_state& rs, const settings& s, uint32_t threads_per_grid, int* rc, int device_number) {
  rs.cfg = &s;
  rs.gpu_type = s.gpu_type;
  rs.threads_per_grid = threads_per_grid;
  started_device d;
  d.session_ = std::make_unique<device_session>();
  d.pipe_ = std::make_unique<pipeline>();
  rs.device = d.session_.get();
  rs.pipe = d.pipe_.get();
  rs.device_number = device_number;
  *rc = d.session_->start(s, rs.gpu_type, device_number);
  if (*rc == 0 && threads_per_grid != 0) *rc = d.pipe_->make_streams(*d.session_, s, threads_per_grid);
  return d;
}

}  // namespace testutil
