// PrintFormat parser: the settings' progress format rewritten for printf.
#pragma once

#include "common/run_state.hpp"

// Rewrites the settings' PrintFormat (rs.cfg) into rs.progress_printf, a
// printf format of "%s" conversions, sets the position of each of the 18
// fields and rs.progress_params. V5UserID and ComputerID (letters U, H) are
// inserted as literal text. Prints a warning on stderr when the format
// holds more than 20 value placeholders. Returns 0.
int parse_progress_format(run_state& rs);
