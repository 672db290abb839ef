// One device as the engine drives it.
#include "engine/device_lane.hpp"

device_lane lane_of(run_state& rs) {
  device_lane lane;
  lane.device = rs.device;
  lane.pipe = rs.pipe;
  lane.sieve = rs.sieve;
  lane.sieve_primes = &rs.sieve_primes;
  lane.threads_per_grid = rs.threads_per_grid;
  lane.gpu_type = rs.gpu_type;
  lane.device_number = rs.device_number;
  return lane;
}
