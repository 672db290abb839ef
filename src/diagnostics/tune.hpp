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

// The runs of one candidate as the decision sees them.
struct tune_runs {
  std::vector<double> rates;  // GHz-days per day, in the order measured
  bool failed = false;        // one of its runs failed: never chosen
};

enum class tune_outcome {
  nothing_measured,  // no candidate ran
  current_fastest,   // the current settings have the best median
  faster,            // the winner beats the current settings by more than the noise
  current_failed,    // the current settings did not run: the winner is the fastest that did
  within_noise,      // the best median is above the current one, but by no more than the noise
  too_few_runs,      // the best beats the current settings in one run each: no noise to measure
};

struct tune_decision {
  tune_outcome outcome = tune_outcome::nothing_measured;
  size_t winner = 0;  // the best contender (the current settings unless it beats them)
  size_t runs = 0;    // the runs behind every contender's median: its first ones
  double gain = 0;    // the winner's median over the current one, minus 1
  double noise = 0;   // the larger relative spread of the winner's and the current runs
};

// A difference smaller than this share never counts, however close a few runs came.
constexpr double TUNE_MIN_NOISE = 0.01;

// Whether a candidate competes in the decision: it never failed and has runs
// enough for the others' count.
bool tune_contends(const tune_runs& c, size_t runs);
// The median of a candidate's first runs (all of them for 0).
double tune_median(const std::vector<double>& rates, size_t runs = 0);
// Picks the winner among candidates measured equally often, the current
// settings (current, or candidates.size() when they are not among them) being
// measured as often as the others: the count is the current settings' runs, or
// the most runs of another when that is fewer (time ran out mid-round), and
// every candidate with that many runs competes on its first ones. A winner
// other than the current settings counts only when its median is above theirs
// by more than the noise: the larger spread (highest minus lowest over the
// median) of the two run lists, at least TUNE_MIN_NOISE.
tune_decision decide_tune(const std::vector<tune_runs>& candidates, size_t current);

// Runs the measurement for the settings already read into rs (rs.inifile);
// returns the exit code.
int tune_settings(const run_state& rs, const tune_request& request);
