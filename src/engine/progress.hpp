// Progress line format.
#pragma once
#include "driver/run_state.hpp"

int parse_progress_format(run_state& rs);
