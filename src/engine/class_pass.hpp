// Per-class pass: sieve, launch and collect the candidates of one class.
#pragma once
#include <cstdint>

#include "common/range.hpp"
#include "common/run_state.hpp"
#include "engine/residue_check.hpp"
#include "files/results.hpp"

struct device_lane;
struct progress_class_stats;

// Tests the candidates of one class of the range's number, from k_first (the
// class's first k) up to the range's k_max, on the lane's device with the
// range's kernel of its form (built by device_session::build_form) and
// reports their factors to the range's records (with flags.quiet no line is
// shown, and the test seams leave the pass uncounted). Every
// launch's check is verified as it finishes; when one fails the pass still
// finishes the class, reports nothing, leaves what it saw in lane.mismatch and
// returns outcome::residue_mismatch. Else outcome::done with the class's
// factor count in *factors, outcome::failed (reported) or
// outcome::interrupted (an interrupt ended the wait for a results file).
outcome tf_class(run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                 range_records& records, int* factors);

// The two halves of tf_class, for passes on several devices at once:
// tf_class_run does the device work of the class on the lane (it reads the
// run's settings and nothing else shared) and leaves the factors in the
// lane's result buffer, its figures in *st and its start in *class_timer;
// outcome::done, outcome::residue_mismatch (as above) or outcome::failed.
// tf_class_finish prints the progress line, tunes the lane's sieve and
// reports the factors; it writes the shared records, so callers with several
// lanes hold their lock around it.
outcome tf_class_run(const run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                     progress_class_stats* st, timer_record* class_timer);
outcome tf_class_finish(run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                        range_records& records, const timer_record& class_timer, const progress_class_stats& st,
                        int* factors);

// Sieve depth for the next class from the host's average wait per block (us):
// an eighth more above 500, an eighth less below 150, within the limits.
void tune_sieve_primes(run_state& rs, uint64_t avg_wait);
void tune_sieve_primes(const settings& cfg, uint32_t upper_limit, uint32_t* sieve_primes, uint64_t avg_wait);
