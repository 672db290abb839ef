// The loop over assignments and their stages.
#include "driver/main_loop.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/timer.hpp"
#include "engine/k_bounds.hpp"
#include "engine/sieve.hpp"
#include "engine/tf.hpp"
#include "files/work_file.hpp"

namespace {

const char* const MSG_NO_MORE_WORK = "\nThe work file \"%s\" holds no more work.\n";
const char* const MSG_SESSION = "This session: %d assignment%s done, %d factor%s found, time %s\n";
const char* const MSG_GOT = "got assignment: exp=%" PRIu64 " bit_min=%d bit_max=%d\n";
const char* const MSG_SP_LOWER =
    "WARNING: SievePrimes is too big for the current assignment, lowering to %u\n"
    "         It is not allowed to sieve primes which are equal or bigger than the \n"
    "         exponent itself!\n";
const char* const MSG_NO_KERNEL = "WARNING: no kernel of korvix can factor %s from 2^%d to 2^%d\n";
const char* const MSG_NO_KERNEL_LINE = "         the assignment stays in \"%s\"; going on with the next one\n";
const char* const MSG_CA_GONE =
    "WARNING: \"%s\" no longer holds the assignment %s"
    " from 2^%d to 2^%d: the file was changed while it ran.\n"
    "         The results from 2^%d to 2^%d are written; going on with the next assignment.\n";
}  // namespace

// Picks where the first stage ends. With stages on, the end comes down from bit_max one bit at a
// time until the span of k fits stage_k_limit.
int32_t first_stage_max(uint64_t exp, int32_t bit_min, int32_t bit_max, int32_t stages) {
  int32_t stage_max = bit_max;
  if (stages != 1) return stage_max;
  uint64_t k_low = calculate_k(bit_min, exp);
  uint64_t k_high = calculate_k(bit_max, exp);
  if (k_high - k_low <= stage_k_limit) return stage_max;
  // Stops at a width of one bit even if that is still over the limit: for 70 to 73 it tries 72,
  // then 71, and returns 71 whatever its span.
  while (stage_max - bit_min > 1) {
    stage_max--;
    if (calculate_k(stage_max, exp) - k_low <= stage_k_limit) break;
  }
  return stage_max;
}

int32_t stage_max_from(int32_t gpu_type, uint64_t exp, int32_t stage_min, int32_t bit_max, int32_t stages, bool first) {
  int32_t stage_max = bit_max;
  if (first)
    stage_max = first_stage_max(exp, stage_min, bit_max, stages);
  else if (stages == 1 && stage_min < bit_max)
    stage_max = stage_min + 1;
  return kernel_reach(gpu_type, exp, stage_min, stage_max);
}

// Formats a value into the field's own buffer, where it stays until the next call for that letter;
// longer text is cut to the buffer's size.
void set_progress_text(run_state& rs, char letter, const char* format, ...) {
  int idx = progress_field_index(letter);
  // An unknown letter gives a negative index and must not reach the array; position 0 marks a
  // field that is not in use, so formatting is skipped.
  if (idx < 0 || rs.progress_fields[idx].position == 0) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(rs.progress_fields[idx].text, sizeof rs.progress_fields[idx].text, format, ap);
  va_end(ap);
}

namespace {

// What this run has done, for the word at the end of the work.
struct session_tally {
  // Goes up when an assignment's last stage is done. An interrupted assignment is not counted,
  // though factors from its finished stages are.
  int assignments = 0;
  int factors = 0;
  timer_record started;
};

void print_end_of_work(const session_tally& t, const char* workfile) {
  std::string time = tf_duration_text(timer_diff(&t.started) / 1000);
  // Strips the padding in front of the duration so that it fits into the sentence.
  time.erase(0, time.find_first_not_of(' '));
  std::printf(MSG_NO_MORE_WORK, workfile);
  std::printf(MSG_SESSION, t.assignments, t.assignments == 1 ? "" : "s", t.factors, t.factors == 1 ? "" : "s",
              time.c_str());
}

}  // namespace

loop_end assignment_loop(run_state& rs, const cmdline_options& opts) {
  assignment a;
  a.form = opts.form;
  a.exponent = opts.exponent;
  a.bit_min = opts.bit_min;
  a.bit_max = opts.bit_max;
  // the last update of the work file; a work file not yet read counts as one not done
  work_result update{opts.use_workfile ? outcome::interrupted : outcome::done, true};
  rejected_lines reported;  // a bad line is reported once per run, not at every fetch
  session_tally tally;
  timer_init(&tally.started);
  // the run's memory of add-file merges: one that failed is not tried again
  add_file_merger merges(*rs.locks);
  // the flags' defaults: records written, lines shown as the settings say
  run_flags work;
  work.add_files = &merges;

  for (;;) {
    if (opts.use_workfile) {
      const work_result r = get_next_assignment(*rs.locks, rs.cfg->workfile.c_str(), &a, &reported, &merges);
      // A work file that cannot be read has said so; it ends the work, as its end does.
      if (r.status != outcome::done) return {0, true};
      if (!r.found) {
        print_end_of_work(tally, rs.cfg->workfile.c_str());
        return {0, true};
      }
    }
    const uint64_t exponent = a.exponent;
    const int32_t bit_min = a.bit_min, bit_max = a.bit_max;

    std::printf(MSG_GOT, exponent, bit_min, bit_max);
    std::fflush(stdout);
    set_progress_text(rs, 'M', "%-10" PRIu64, exponent);

    rs.sieve_primes_upper_limit = rs.sieve->primes_below(rs.cfg->sieve_primes_max, exponent);
    if (rs.sieve_primes > rs.sieve_primes_upper_limit) {
      rs.sieve_primes = rs.sieve_primes_upper_limit;
      // The device sieve keeps below the exponent by itself; the host sieve's
      // depth is not the user's concern then.
      if (rs.cfg->gpu_sieve != 1) std::printf(MSG_SP_LOWER, rs.sieve_primes);
    }
    set_progress_text(rs, 's', "%7d", static_cast<int>(rs.sieve_primes));

    int32_t stage_min = bit_min;
    int32_t stage_max = stage_max_from(rs.gpu_type, exponent, bit_min, bit_max, rs.cfg->stages, true);
    bool no_kernel = false;

    while (stage_min < bit_max) {
      if (rs.control.quit != 0) break;
      assignment stage = a;
      stage.bit_min = stage_min;
      stage.bit_max = stage_max;
      tf_result r{outcome::no_kernel};
      if (stage_max > stage_min) {
        set_progress_text(rs, 'l', "%2d", stage_min);
        set_progress_text(rs, 'u', "%2d", stage_max);
        r = tf(rs, stage, work, 0, 0, 0);
      }
      if (r.status == outcome::failed) return {1, false};
      // The device computes wrong residues: the stage stays in the work file,
      // and with no other device the run ends.
      if (r.status == outcome::device_fault) return {1, true};
      if (r.status == outcome::interrupted) break;  // quit is set: no update, no advance
      if (r.status == outcome::no_kernel) {
        // Never stop the queue on it: the line stays, the next one runs.
        std::printf(MSG_NO_KERNEL, number_name(*a.form, exponent).c_str(), stage_min, bit_max);
        if (opts.use_workfile) std::printf(MSG_NO_KERNEL_LINE, rs.cfg->workfile.c_str());
        no_kernel = true;
        a.bit_min = stage_min;  // the line as it is now
        reported.set_aside(a);
        break;
      }

      tally.factors += r.value;
      if (rs.cfg->stop_after_factor != 0 && r.value > 0) stage_max = bit_max;
      if (stage_max == bit_max) tally.assignments++;
      if (opts.use_workfile) {
        // The line is identified by the bit_min it carries now: this stage's.
        assignment line = a;
        line.bit_min = stage_min;
        if (stage_max == bit_max)
          update = clear_assignment(*rs.locks, rs.cfg->workfile.c_str(), line, 0);
        else
          update = modify_assignment(*rs.locks, rs.cfg->workfile.c_str(), line, stage_max);
        if (update.status == outcome::done && !update.found) {
          // Edited away (or changed) by someone else: what is done is recorded,
          // and the file as it is now says what comes next.
          std::printf(MSG_CA_GONE, rs.cfg->workfile.c_str(), number_name(*a.form, exponent).c_str(), stage_min, bit_max,
                      bit_min, stage_max);
          update.found = true;
          break;
        }
      }
      stage_min = stage_max;
      stage_max = stage_max_from(rs.gpu_type, exponent, stage_min, bit_max, rs.cfg->stages, false);
    }
    if (no_kernel) {
      if (!opts.use_workfile) return {1, true};
      continue;
    }

    std::fflush(stdout);
    // A work file that could not be rewritten still holds the assignment: an error, not an end.
    const bool rewrite_failed = update.status == outcome::failed;
    if (update.status != outcome::done || !opts.use_workfile || rs.control.quit != 0)
      return {rewrite_failed ? 1 : 0, true};
  }
}
