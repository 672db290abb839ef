// SIGINT/SIGTERM handling: first signal asks to stop at the next boundary,
// the second ends the process at once.
#pragma once
#include "common/run_state.hpp"

void install_sigint_handler(run_state& rs);
void sigint_handler(int signum);
