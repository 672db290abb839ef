// The one record of settings and run-time state, shared by every module.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "common/class_layout.hpp"
#include "common/timer.hpp"

#define KORVIX_VERSION "korvix 0.12-Win"

// Sentinel results of tf and tf_class beside ordinary factor counts.
constexpr int TF_FATAL = 1000000001;
constexpr int TF_INTERRUPTED = 1000000002;

constexpr int MAX_STREAMS = 10;
constexpr int NUM_CLASSES = static_cast<int>(CLASS_COUNT);
constexpr int LIVE_CLASSES = static_cast<int>(LIVE_CLASS_COUNT);

// Stream states of the per-class pass.
enum : int32_t { STREAM_FREE = 0, STREAM_FILLED = 1, STREAM_LAUNCHED = 2, STREAM_DONE = 3 };

struct progress_field {
  int32_t position;  // 0: letter unused, else its printf parameter (from 1)
  char text[16];
  char letter;
};

constexpr int PROGRESS_LETTERS = 18;
constexpr int PROGRESS_PARAMS = 20;
// Order of progress_fields: one record per letter of this string.
constexpr const char PROGRESS_LETTER_ORDER[] = "CcpgtenrswWdTUHMlu";

// Pacing of the progress lines within one driver call.
struct progress_pace {
  timer_record range_start;    // start of the call's first class
  timer_record last_line;      // when the last line was printed
  uint32_t classes_timed;      // classes finished in this call
  int32_t lines_shown;         // lines printed in this call
  int32_t lines_since_header;  // lines printed since the last header
  int32_t header_shown;        // the call has printed its header
  int32_t line_length;         // characters of the last line, for overwriting it
};

struct tf_selftest_probe;
struct device_context;
class host_sieve;

struct run_state {
  // Stream buffers and events
  cl_event copy_event[MAX_STREAMS];
  cl_event exec_event[MAX_STREAMS];
  uint32_t* h_ktab[MAX_STREAMS];
  cl_mem d_ktab[MAX_STREAMS];
  uint32_t* h_RES;
  cl_mem d_RES;
  int32_t stream_status[MAX_STREAMS];

  // Settings and state
  int32_t gpu_type;
  uint32_t* h_primes;
  cl_mem d_primes;
  uint32_t* h_k_mult;
  cl_mem d_k_mult;
  uint32_t* h_savestate;
  cl_mem d_savestate;
  uint32_t sieve_primes;
  int32_t sieve_primes_adjust;
  uint32_t sieve_primes_min;
  uint32_t sieve_primes_upper_limit;
  uint32_t sieve_primes_max;
  int32_t sieve_on_gpu;
  int32_t gpu_sieve;  // GPUSieve: the device sieve feeds the kernels
  uint32_t gpu_sieve_primes;
  uint32_t gpu_sieve_size;  // Mi candidates per device-sieve launch
  int32_t num_streams;
  int32_t mode;
  int32_t checkpoints;
  int32_t checkpoint_delay;
  int32_t stages;
  int32_t stop_after_factor;
  uint32_t threads_per_grid_max;
  uint32_t threads_per_grid;
  int32_t vector_size;
  int32_t print_mode;
  uint32_t classes_done;
  progress_pace pace;
  int32_t allow_sleep;
  int32_t small_exp;
  int32_t time_stamp_in_results;
  // Written by the signal handler, read by the main flow.
  volatile sig_atomic_t quit;
  uint64_t sieve_cpu_mask;

  // Progress line and texts
  char* progress_params[PROGRESS_PARAMS];
  progress_field progress_fields[PROGRESS_LETTERS];
  char progress_format[512];
  char progress_header[512];
  char v5userid[51];
  char computerid[51];
  char workfile[51];
  std::string inifile;  // the settings file, whole (no length limit)
  char resultsfile[51];
  char jsonresultsfile[51];  // empty: no JSON result lines
  // Identifier of the work-file line being worked on; empty for -tf and lines without one.
  char assignment_id[100];

  // The device start-up created (opencl/device.hpp), null before.
  device_context* device;
  // The run's host sieve (engine/sieve.hpp), which start-up creates; null before.
  host_sieve* sieve;
  // Set by the self-test for the driver calls it makes.
  const tf_selftest_probe* selftest_probe;
};

// Modes of run_state::mode.
enum : int32_t {
  MODE_NORMAL = 0,
  MODE_SELFTEST_SIMPLE = 1,
  MODE_SELFTEST_HALF = 2,
  MODE_SELFTEST_FULL = 3,
  MODE_PERFTEST = 4
};

// The single instance for the whole run (zero-initialised).
extern run_state g_state;

// Index into progress_fields for a placeholder letter, -1 when not a letter.
int progress_field_index(char letter);
