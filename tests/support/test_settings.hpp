// The start-up of a run state in tests: a settings record instead of fields set by hand.
#pragma once

#include "common/run_state.hpp"
#include "common/settings_record.hpp"

namespace testutil {

// A settings record that lives as long as the test program, cleared to zero
// and empty texts (as a run state was before korvix read its settings); rs.cfg
// points at it. Fill in what the test needs, then call apply_settings when
// the sieve start value, the GPU type or the progress format matter. Each
// call clears the same record again.
settings& fresh_settings(run_state& rs);
// The same record as the test last left it (a test that tries several
// settings on one started device changes it between the calls).
settings& test_settings();

// The settings file at path read as korvix's start-up reads it (its report
// on stdout), applied to rs.
settings& settings_from_file(run_state& rs, const char* path);

}  // namespace testutil
