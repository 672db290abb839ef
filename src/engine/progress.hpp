// Progress line: the texts of its placeholders (the parser is in config/).
//
// Every setter below writes a placeholder's text (at most 15 characters, longer
// values are cut) only when the parsed format uses its letter, so callers may
// call them unconditionally.
#pragma once
#include <cstdint>
#include <ctime>

#include "common/run_state.hpp"
#include "config/progress_format.hpp"

// Non-zero when the parsed format shows the letter.
int progress_uses(const run_state& rs, char letter);

// printf-style fill of one letter's text; does nothing when the letter is
// unused or not a placeholder letter.
void progress_set_text(run_state& rs, char letter, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Driver, before each class: c ("%3d" of classes_done) and p (percent done).
void progress_set_classes_done(run_state& rs);
// s: rs.sieve_primes with "%7d" (at assignment start and after the tuning).
void progress_set_sieve_primes(run_state& rs);
// M: the exponent with "%-10u".
void progress_set_exponent(run_state& rs, uint32_t exp);
// l and u: the bit levels of the driver call with "%2d".
void progress_set_bit_levels(run_state& rs, int32_t bit_min, int32_t bit_max);

// Figures of one finished class, as the per-class pass measured them.
struct progress_class_stats {
  int32_t class_number;       // k_min mod 4620
  uint64_t elapsed_ms;        // class time in whole ms, at least 1
  int32_t block_count;        // blocks of the class, at least 1
  uint32_t threads_per_grid;  // candidates per block
  uint64_t cpu_wait_us;       // time the host waited on the device
  double ghz_days;            // work estimate of the whole driver call
};

// Per-class pass, after the class: fills C, g, t, e, n, r, w, W, d and T (the
// ones used) from the figures, rs.mode and rs.classes_done, with the local
// time `now` for d and T.
void progress_set_class_fields(run_state& rs, const progress_class_stats& st, time_t now);

// Prints the rewritten format with its parameter texts on stdout (no line
// end; the caller prints "\r" or "\n").
void print_progress_line(const run_state& rs);

// The single-field formatters behind the setters. Each writes a zero-terminated
// text of at most 15 characters into out[16].
void progress_format_class_time(char* out, uint64_t elapsed_ms);                                     // t
void progress_format_estimate(char* out, int32_t mode, uint32_t classes_done, uint64_t elapsed_ms);  // e
void progress_format_candidates(char* out, uint64_t candidates);                                     // n
void progress_format_rate(char* out, uint64_t candidates, uint64_t elapsed_ms);                      // r
void progress_format_ghz(char* out, double ghz_days, uint64_t elapsed_ms);                           // g
void progress_format_wait(char* out, uint64_t cpu_wait_us, int32_t block_count);                     // w
void progress_format_wait_share(char* out, uint64_t cpu_wait_us, uint64_t elapsed_ms);               // W
void progress_format_date_time(char* date, char* time_of_day, time_t now);                           // d, T
