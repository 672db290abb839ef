// The device start-up of korvix in tests: a session built from a settings record.
#include "support/test_session.hpp"

namespace testutil {

std::unique_ptr<device_session> start_session(run_state& rs, const settings& s, uint32_t threads_per_grid, int* rc,
                                              int device_number) {
  rs.cfg = &s;
  rs.gpu_type = s.gpu_type;
  rs.threads_per_grid = threads_per_grid;
  auto session = std::make_unique<device_session>();
  rs.device = session.get();
  *rc = session->start(s, rs.gpu_type, device_number);
  if (*rc == 0 && threads_per_grid != 0) *rc = session->make_streams(s, threads_per_grid);
  return session;
}

}  // namespace testutil
