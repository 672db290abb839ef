// --perftest: host sieve timings.
#pragma once
#include "common/run_state.hpp"

int perftest(run_state& rs, int n);
