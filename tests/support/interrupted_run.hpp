// Runs the korvix binary and sends it a signal once its output shows a marker.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace testutil {

struct interrupted_result {
  run_result run;
  bool marker_seen;  // false: the program ended (or timed out) before the marker
};

// Starts korvix with args in dir (kernel file copied in as run_korvix does),
// waits until its standard output contains marker, sends signum, and waits
// for the end. Gives up and kills the program after timeout_s seconds.
interrupted_result run_korvix_interrupted(const std::string& dir, const std::vector<std::string>& args,
                                          const std::string& marker, int signum, int timeout_s = 600);

// Starts korvix with args (one shell line) in dir with its standard output on
// a pipe read line by line, sends signum once at_line returns true for a
// line, and reads on to the end. The program blocks when the pipe is full, so
// it cannot run further ahead of the line than the pipe holds.
run_result run_korvix_signal_at_line(const std::string& dir, const std::string& args,
                                     const std::function<bool(const std::string&)>& at_line, int signum);

}  // namespace testutil
