// SIGINT/SIGTERM/SIGHUP handling: first signal asks to stop at the next boundary,
// the second ends the process at once.
#pragma once
#include "common/run_state.hpp"

void install_sigint_handler(run_state& rs);
// A broken output pipe (SIGPIPE) asks to stop at the next boundary, like a
// first SIGTERM; installed at once, so that start-up and the self-test are
// covered too.
void install_sigpipe_handler(run_state& rs);
void sigint_handler(int signum);
