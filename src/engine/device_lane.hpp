// One device as the engine drives it: the device, the pipeline the engine
// made over it, the host sieve that feeds it and what the pass changes.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"
#include "engine/residue_check.hpp"

class device_session;
class pipeline;
class host_sieve;

// Everything a class pass on one device reads or changes besides the shared
// records (progress line, factor records, tallies): a worker owns its lane,
// so two devices never write the same field.
struct device_lane {
  device_session* device = nullptr;
  pipeline* pipe = nullptr;
  host_sieve* sieve = nullptr;
  uint32_t* sieve_primes = nullptr;  // the depth this lane's host sieve is tuned to
  uint32_t threads_per_grid = 0;     // candidates per block on this device
  int32_t gpu_type = 0;              // the device's resolved GPU type
  int device_number = 0;             // the -d number that names it
  bool named = false;                // progress lines name the device (several run)
  bool failed = false;               // failed mid-run: it takes no more classes
  residue_mismatch mismatch;         // what the last pass that failed its check saw
};

// The run's own device (the first one started), over rs's fields.
device_lane lane_of(run_state& rs);
