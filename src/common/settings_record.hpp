// The settings record (the settings file's keys and the names given on the
// command line) and the run-control record (mode and quit flag).
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

// VectorSize when the settings file does not set it (or sets no allowed
// value): the size the detection table advises for the device.
constexpr int32_t VECTOR_SIZE_ADVISED = 0;

// Read once at start-up (config/settings.hpp fills it) and constant after:
// everything past the start-up sees it as const settings&. Texts are whole,
// whatever their length. Zero and empty until read; the reader supplies the
// defaults.
struct settings {
  std::string inifile;  // the settings file: "korvix.ini" or the name given with -i

  uint32_t sieve_primes_min = 0;
  uint32_t sieve_primes_max = 0;  // with SievePrimesAdjust=0: SievePrimes
  uint32_t sieve_primes = 0;      // the start value; the tuned value lives in the run state
  int32_t sieve_primes_adjust = 0;
  int32_t num_streams = 0;
  uint32_t threads_per_grid_max = 0;  // from GridSize
  std::string workfile;
  std::string resultsfile;
  std::string jsonresultsfile;       // empty: no JSON result lines
  std::string wagstaff_factor_file;  // "<p>,<factor>" lines of (2^p + 1)/3; empty: none
  int32_t checkpoints = 0;
  int32_t checkpoint_delay = 0;
  int32_t stages = 0;
  int32_t stop_after_factor = 0;
  int32_t print_mode = 0;
  std::string v5userid;    // empty when not set
  std::string computerid;  // empty when not set
  std::string progress_header;
  std::string progress_format;  // PrintFormat as written in the file
  int32_t allow_sleep = 0;
  int32_t time_stamp_in_results = 0;
  // VECTOR_SIZE_ADVISED until the device start-up puts the detected device's
  // advice in its place.
  int32_t vector_size = 0;
  int32_t gpu_type = 0;  // the chosen GPUType, GPU_AUTO asking for detection
  int32_t sieve_on_gpu = 0;
  int32_t small_exp = 0;
  int32_t gpu_sieve = 0;  // GPUSieve: the device sieve feeds the kernels
  uint32_t gpu_sieve_primes = 0;
  uint32_t gpu_sieve_size = 0;  // Mi candidates per device-sieve launch
  uint64_t sieve_cpu_mask = 0;
};

// What the run is doing and whether it was asked to stop.
struct run_control {
  int32_t mode = 0;  // MODE_* of run_state.hpp; read by the signal handler
  // Written by the signal handler (lock-free atomic increments), read by the main flow.
  volatile sig_atomic_t quit = 0;
};
