// Progress line: the texts of its placeholders (the parser is in config/).
//
// Every setter below writes a placeholder's text (at most 15 characters, longer
// values are cut) only when the parsed format uses its letter, so callers may
// call them unconditionally.
#pragma once
#include <cstdint>
#include <ctime>

#include "common/number_form.hpp"
#include "common/run_state.hpp"
#include "common/timer.hpp"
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
void progress_set_exponent(run_state& rs, uint64_t exp);
// l and u: the bit levels of the driver call's assignment with "%2d".
void progress_set_bit_levels(run_state& rs, const assignment& a);

// Figures of one finished class, as the per-class pass measured them.
struct progress_class_stats {
  int32_t class_number;       // k_min mod 4620
  uint64_t elapsed_ms;        // class time in whole ms, at least 1
  int32_t block_count;        // blocks of the class, at least 1
  uint32_t threads_per_grid;  // candidates per block
  uint64_t cpu_wait_us;       // time the host waited on the device
  double ghz_days;            // work estimate of the whole driver call
  uint32_t classes_timed;     // classes finished in this driver call, this one included
  uint64_t timed_ms;          // time from the call's first class to the end of this one
};

// Per-class pass, after the class: fills C, g, t, e, n, r, w, W, d and T (the
// ones used) from the figures, rs.classes_done and the call's pacing, with the local
// time `now` for d and T.
void progress_set_class_fields(run_state& rs, const progress_class_stats& st, time_t now);

// Prints the rewritten format with its parameter texts on stdout (no line
// end; the caller prints "\r" or "\n"), padded with spaces to pad_to
// characters so that a shorter line hides all of an overwritten one. With
// max_chars > 0 the line, padding included, is cut to that many characters.
// Returns the characters printed, padding included.
int print_progress_line(const run_state& rs, int pad_to = 0, int max_chars = 0);

// The longest line that stays on one row of a terminal window_columns wide
// (0 when not known: the COLUMNS value columns_env is taken then): its width
// less one. 0, no limit, when stdout is no terminal or the width is unknown.
int progress_width_limit(bool is_terminal, int window_columns, const char* columns_env);
// progress_width_limit for this process's stdout (TIOCGWINSZ, COLUMNS).
int terminal_line_limit();

// Lines of classes shorter than this come at most this often.
constexpr uint64_t PROGRESS_LINE_INTERVAL_US = 1000000;

// Whether a finished class prints its progress line. A second or more after
// the last line (or with none yet) it does; so do the range's last class and
// the classes the caller must show (a factor's class, the one an interrupt
// stops at, every class of a self-test). Decided on the monotonic timer.
bool progress_line_due(uint64_t us_since_last_line, uint32_t classes_done, bool must_show);
// Whether the header goes before the next class: once per driver call, and
// in full mode again after every 20 printed lines.
bool progress_header_due(int32_t print_mode, int32_t header_shown, int32_t lines_since_header);
// KORVIX_PROGRESS_EVERY_CLASS=1 in the environment: a line after every class,
// for scripts and tests that follow the classes one by one.
bool progress_every_class();

// Driver, at the start of a call: no lines, header or timing of it yet.
// every_class: a line after every class, each a whole line, and no time
// estimate (the self-test's calls).
void progress_begin_range(run_state& rs, bool every_class);
// Driver, before each class's pass: the header when it is due.
void print_progress_header(run_state& rs);
// Per-class pass, after the class (count: its factors): times the class and
// prints its line, without the line end, when due. Returns whether it did.
bool progress_show_class(run_state& rs, progress_class_stats st, const timer_record& class_start, uint32_t count);
// The line end after a printed line: "\r" in compact mode, unless every class shows its line; else "\n".
void progress_end_line(const run_state& rs);

// The single-field formatters behind the setters. Each writes a zero-terminated
// text of at most 15 characters into out[16].
void progress_format_class_time(char* out, uint64_t elapsed_ms);  // t
// e: the classes left times the time per class measured over classes_timed classes in timed_ms.
// every_class: a self-test's lines, which show none.
void progress_format_estimate(char* out, bool every_class, uint32_t classes_done, uint32_t classes_timed,
                              uint64_t timed_ms);
void progress_format_candidates(char* out, uint64_t candidates);                        // n
void progress_format_rate(char* out, uint64_t candidates, uint64_t elapsed_ms);         // r
void progress_format_ghz(char* out, double ghz_days, uint64_t elapsed_ms);              // g
void progress_format_wait(char* out, uint64_t cpu_wait_us, int32_t block_count);        // w
void progress_format_wait_share(char* out, uint64_t cpu_wait_us, uint64_t elapsed_ms);  // W
void progress_format_date_time(char* date, char* time_of_day, time_t now);              // d, T
