// --tune: the settings that change speed and not results, measured on the
// user's own device and optionally written into the settings file read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/run_state.hpp"

struct tune_request {
  int device_number = 0;  // the -d value
  uint64_t exponent = 0;  // 0: the representative assignment
  int32_t bit_min = 0, bit_max = 0;
  int seconds = 180;   // the bound of the whole run
  bool write = false;  // --write: no question asked
};

// The exponent and bit range measured without -tf: a wavefront exponent, at a
// bit level that takes the kernel of today's usual levels (2^73 to 2^74, the
// same per candidate) but with classes 32 times shorter, so that a window of a
// few seconds sees several of them even for a slow candidate; a whole level
// still outlasts any window. The device sieve sizes a class's last launch to
// what is left, so the shorter classes do not penalise large GPUSieveSize.
constexpr uint32_t TUNE_EXPONENT = 130000027;
constexpr int32_t TUNE_BIT_MIN = 68;
constexpr int32_t TUNE_BIT_MAX = 69;

// The keys --tune measures, in the order it varies them.
struct tune_key {
  const char* name;
  std::vector<int> values;  // the candidates, ascending
  int gpu_sieve_mode;       // -1: both sieve modes, 0: host sieve only, 1: device sieve only
};
const std::vector<tune_key>& tune_keys();

// Runs the measurement for the settings already read into rs (rs.inifile);
// returns the exit code.
int tune_settings(const run_state& rs, const tune_request& request);
