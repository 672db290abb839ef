// Command-line parsing and the usage text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/number_form.hpp"
#include "common/run_state.hpp"
#include "common/settings_record.hpp"

// What main does once the command line has been read.
enum cmdline_action : int32_t {
  CMDLINE_RUN = 0,   // start-up and the chosen mode
  CMDLINE_EXIT,      // usage shown or an error printed: exit with exit_code
  CMDLINE_PERFTEST,  // debugging modes, met in this order on the line
  CMDLINE_TIMERTEST,
  CMDLINE_SLEEPTEST,
  CMDLINE_CLTEST,
};

struct cmdline_options {
  int32_t device_number = 0;  // the one device, or the first of a list
  // -d with a list ("11,12") or "all": the -d numbers in the order given
  // (empty for "all" until the start-up has found the devices).
  std::vector<int32_t> device_list;
  bool all_devices = false;
  const number_form* form = &mersenne_form();  // -tf: 2^p - 1, -tfw: (2^p + 1)/3
  uint64_t exponent = 0;
  int32_t bit_min = -1;
  int32_t bit_max = -1;
  bool use_workfile = true;
  bool inifile_given = false;  // -i: the file must be readable
  int32_t perftest_n = 0;
  bool tune = false;  // --tune, with --write and --seconds
  bool tune_write = false;
  int32_t tune_seconds = 180;
  cmdline_action action = CMDLINE_RUN;
  int exit_code = 0;
};

// The -d numbers of a list "11,12" into *out; false with the message (naming
// the empty item, the one that is no device number or the one named twice)
// in *error.
bool parse_device_list(const char* text, std::vector<int32_t>* out, std::string* error);

// The assignment check of -tf; a parameter so that the parser can be tried
// without the work-file module.
using assignment_check = int (*)(const number_form& form, uint64_t exp, int32_t bit_min, int32_t bit_max);

// Reads argv from left to right. Sets s.inifile (-i) and ctl.mode (-st,
// -st2); prints usage and errors itself. A debugging mode stops the parsing
// where it stands.
cmdline_options parse_command_line(int argc, const char* const* argv, settings& s, run_control& ctl,
                                   assignment_check check);
cmdline_options parse_command_line(int argc, const char* const* argv, settings& s, run_control& ctl);

void print_usage(const char* program);
