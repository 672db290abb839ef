// The run-time state shared by every module: the settings it was started with
// (read-only), the run control, the device session it works on, and what
// changes during the run (sieve tuning, progress texts).
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "common/class_layout.hpp"
#include "common/settings_record.hpp"
#include "common/timer.hpp"

#define KORVIX_VERSION "korvix 0.12-Win"

constexpr int MAX_STREAMS = 10;
constexpr int NUM_CLASSES = static_cast<int>(CLASS_COUNT);
constexpr int LIVE_CLASSES = static_cast<int>(LIVE_CLASS_COUNT);

// Stream states of the per-class pass.
enum : int32_t { STREAM_FREE = 0, STREAM_FILLED = 1, STREAM_LAUNCHED = 2, STREAM_DONE = 3 };

struct progress_field {
  int32_t position;  // 0: letter unused, else its printf parameter (from 1)
  char text[24];     // room for a 20-digit exponent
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
  bool every_class;            // a whole line after every class and no time estimate (a self-test)
};

class tf_selftest_probe;
class add_file_merger;
class lock_table;
class device_session;
class pipeline;
class host_sieve;
struct device_lane;

struct run_state {
  // The settings of the run, set once at start-up (apply_settings in
  // config/settings.hpp); null before.
  const settings* cfg;
  run_control control;

  // State derived at start-up or changed during the run
  int32_t gpu_type;                   // the settings' GPUType, AUTO replaced by the detected type
  uint32_t sieve_primes;              // tuned during the run when SievePrimesAdjust=1
  uint32_t sieve_primes_upper_limit;  // the most the current exponent may use
  uint32_t threads_per_grid;          // GridSize's cap fitted to the device
  uint32_t classes_done;
  progress_pace pace;

  // Progress line and texts
  char* progress_params[PROGRESS_PARAMS];
  progress_field progress_fields[PROGRESS_LETTERS];
  char progress_printf[512];  // PrintFormat rewritten for printf

  // The device session the run works on (opencl/device.hpp), null before
  // start-up made it; it owns every OpenCL object.
  device_session* device;
  // The pass's pipeline over that device (opencl/pipeline.hpp), made by the
  // start-up after the device; null before.
  pipeline* pipe;
  // The -d number of that device (0 when chosen by type).
  int device_number;
  // With several devices: every device the run drives (engine/device_lane.hpp),
  // the first over the fields above; lane_count 0 or 1 for one device.
  device_lane* lanes;
  int lane_count;
  // The run's host sieve (engine/sieve.hpp), which start-up creates; null before.
  host_sieve* sieve;
  // The files the run has open under lock files (files/lock_file.hpp), which
  // main makes first; every results file and the work file go through it.
  lock_table* locks;
};

// What a driver call's mode means for the work it does, decided once by the
// caller that makes the call (the assignment loop, the self-test): the engine
// and the file layer act on these and never look at the mode.
struct run_flags {
  // The records go to the results files (and the JSON line), checkpoints are
  // kept, StopAfterFactor applies and several devices share the classes out:
  // work, as opposed to a test of the device.
  bool write_records = true;
  // No range, progress, factor or summary lines, and the test seams
  // (KORVIX_TEST_RESIDUE_FAULT) leave the call's launches uncounted: the
  // start-up self-test, whose lines would bury the run's own.
  bool quiet = false;
  // A progress line after every class, as whole lines and without a time estimate.
  bool every_class = false;
  // The one class around the known factor, its k window and the verdict come
  // from the self-test (engine/tf.hpp); null for work.
  const tf_selftest_probe* probe = nullptr;
  // The run's merger of the add file, which a normal run's classes merge
  // after five minutes (files/add_file.hpp); null: no merge.
  add_file_merger* add_files = nullptr;
};

// Modes of run_control::mode.
enum : int32_t {
  MODE_NORMAL = 0,
  MODE_SELFTEST_SIMPLE = 1,
  MODE_SELFTEST_HALF = 2,
  MODE_SELFTEST_FULL = 3,
  MODE_PERFTEST = 4
};

// Index into progress_fields for a placeholder letter, -1 when not a letter.
int progress_field_index(char letter);
