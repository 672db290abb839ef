// The loop over assignments and their stages.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"
#include "driver/cmdline.hpp"

// Largest k range one stage may cover: 4620 classes of 250,000,000 k each.
constexpr uint64_t stage_k_limit = 1155000000000ULL;

// Upper bit level of the first stage of an assignment. With stages on, the
// first stage covers as many bit levels as fit within stage_k_limit (at
// least one); later stages are one bit level each.
int32_t first_stage_max(uint64_t exp, int32_t bit_min, int32_t bit_max, int32_t stages);

// Upper bit level of the stage from stage_min of an assignment up to
// bit_max: the first stage by first_stage_max, a later one a single bit
// level (stages on) or all that is left (stages off), each cut where the
// kernels of gpu_type stop covering a range from stage_min. stage_min when
// no kernel covers any range from there.
int32_t stage_max_from(int32_t gpu_type, uint64_t exp, int32_t stage_min, int32_t bit_max, int32_t stages, bool first);

// Sets the progress text of a placeholder letter when the format uses it.
void set_progress_text(run_state& rs, char letter, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// How the assignment loop ended.
struct loop_end {
  int exit_code;
  bool cleanup;  // false: end at once (fatal error)
};

// Works off the -tf assignment or the work file until it is empty, an
// update of it fails, or an interrupt came.
loop_end assignment_loop(run_state& rs, const cmdline_options& opts);
