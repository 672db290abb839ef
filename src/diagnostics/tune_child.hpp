// One measured run of a candidate setting for --tune: the same binary as a
// child process on a work-free -tf range, in a folder of its own, its progress
// lines stamped with wall-clock and CPU time as they arrive.
#pragma once
#include <csignal>
#include <cstdint>
#include <string>

#include "config/settings_edit.hpp"

struct tune_child_job {
  std::string folder;         // made fresh for the run and removed after it
  std::string settings_text;  // the child's korvix.ini
  std::string kernel_file;    // copied into the folder when not empty
  std::string device_arg;     // the -d value, empty for none
  std::string kernel_shape;   // KORVIX_KERNEL_SHAPE for the child, empty: unset
  uint64_t exponent = 0;
  int32_t bit_min = 0, bit_max = 0;
  double window_seconds = 5;  // measured after the first class line
  double deadline = 0;        // monotonic seconds: the child is stopped by then
};

struct tune_measure {
  bool ok = false;
  std::string failure;  // why the candidate is dropped
  double classes = 0;   // classes finished inside the window
  double wall = 0;      // their wall-clock seconds
  double cpu = 0;       // the child's CPU seconds over them
  double startup = 0;   // from the start to the first class line
};

// The PrintFormat and ProgressHeader of a child, and what its lines start with.
constexpr const char* TUNE_PRINT_FORMAT = "tune %c";
constexpr const char* TUNE_PROGRESS_HEADER = "#tune";

// Runs the job; stops early (ok false) once *stop is set.
tune_measure run_tune_child(const tune_child_job& job, const volatile sig_atomic_t* stop);

// Monotonic seconds.
double tune_clock();

// The line of a child's output that best says why it failed: its last error
// line, else its last non-empty line.
std::string last_error_line(const std::string& output);
