// Per-assignment driver (the kernel table is in opencl/kernels.hpp).
#include "engine/tf.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "common/number_form.hpp"
#include "common/range.hpp"
#include "common/timer.hpp"
#include "engine/class_pass.hpp"
#include "engine/device_lane.hpp"
#include "engine/k_bounds.hpp"
#include "engine/progress.hpp"
#include "engine/sieve.hpp"
#include "files/add_file.hpp"
#include "files/checkpoint.hpp"
#include "files/file_io.hpp"
#include "files/results.hpp"
#include "opencl/device.hpp"
#include "opencl/gpu_sieve.hpp"
#include "opencl/pipeline.hpp"

namespace {

namespace msg {
constexpr const char* start = "Starting trial factoring %s%" PRIu64 " from 2^%d to 2^%d (%4.2fGHz-days)\n";
constexpr const char* k_range = "  k_min = %llu - k_max = %llu\n";
constexpr const char* using_kernel = "Using kernel \"%s\"\n";
constexpr const char* no_kernel = "ERROR: No suitable kernel found for bit_min=%d, bit_max=%d.\n";
constexpr const char* unknown_kernel = "ERROR: Unknown kernel selected (%d)!\n";
constexpr const char* class_failed =
    "ERROR: trial factoring of %s%" PRIu64 " from 2^%d to 2^%d stopped on the error above\n";
constexpr const char* check_redo =
    "WARNING: the residue check of class %d of %s failed: for k=%llu the device returned %s, expected %s; doing the "
    "class again\n";
constexpr const char* check_again =
    "ERROR: the residue check of class %d of %s failed again: for k=%llu the device returned %s, expected %s\n";
constexpr const char* device_wrong =
    "ERROR: the device \"%s\" computes wrong residues: run the self-test (-st), lower the clock or improve the "
    "cooling\n";
constexpr const char* range_kept = "ERROR: no result is recorded for %s from 2^%d to 2^%d; the work stays to be done\n";
constexpr const char* ckp_found = "\nfound a valid checkpoint file!\n";
constexpr const char* ckp_last_class = "  last finished class was: %d\n";
constexpr const char* ckp_factors = "  found %d factor%s already\n\n";
constexpr const char* total_time = "tf(): total time spent: ";
constexpr const char* since_restart = "tf(): time spent since restart:   ";
constexpr const char* estimated = "\n      estimated total time spent: ";
constexpr const char* rate = " (%.2f GHz-days / day)";
constexpr const char* device_failed = "ERROR: device %d failed on class %d; its classes go to the other devices\n";
constexpr const char* test_fault = "ERROR: test fault on device %d (KORVIX_TEST_DEVICE_FAULT)\n";
constexpr const char* no_device_left = "ERROR: no device left to work on\n";
constexpr const char* device_tally = "  device %d: %u classes, %.2f M candidates/s\n";
constexpr const char* ckp_beyond = "  finished beyond it: %d class%s\n";
}  // namespace msg

// A checkpoint and the factor texts of the classes it covers go together.
// beyond: classes finished after last_class (those at or below it are dropped).
void keep_checkpoint(const range_records& records, const range& r, int32_t last_class, int32_t factors,
                     const std::vector<int32_t>& beyond = {}) {
  std::vector<int32_t> above;
  for (int32_t c : beyond)
    if (c > last_class) above.push_back(c);
  checkpoint_write(r, last_class, factors, above);
  records.save_factors(r, last_class, factors);
}

// The first k whose f = 2kp + 1 is at least 2^bit_min (f >= 2^b when
// 2kp >= 2^b - 1). calculate_k(bit_min) is the last k below it, and the
// class loop starts from that rounded down to a multiple of 4620.
uint64_t first_k_from(int32_t bit_min, uint64_t exp) {
  if (bit_min < 1 || exp == 0) return 1;
  if (bit_min > assignment_bounds.arithmetic_bits) return ~0ULL;
  const unsigned __int128 two_p = 2 * static_cast<unsigned __int128>(exp);
  const unsigned __int128 k = ((static_cast<unsigned __int128>(1) << bit_min) - 1 + two_p - 1) / two_p;
  if (k > ~0ULL) return ~0ULL;
  return k < 1 ? 1 : static_cast<uint64_t>(k);
}

}  // namespace

int class_is_live(const number_form& form, uint64_t exp, uint64_t k) {
  return form.class_is_live(exp, k);
}

std::string tf_duration_text(uint64_t ms) {
  char buf[96];
  int n = 0;
  // A unit shows from its first whole count on, so exactly 60 s reads 1m, not 0s.
  if (ms >= 86400000ULL)
    n += std::snprintf(buf + n, sizeof buf - n, "%llud ", static_cast<unsigned long long>(ms / 86400000ULL));
  if (ms >= 3600000ULL)
    n += std::snprintf(buf + n, sizeof buf - n, "%2lluh ", static_cast<unsigned long long>((ms / 3600000ULL) % 24));
  if (ms >= 60000ULL)
    n += std::snprintf(buf + n, sizeof buf - n, "%2llum ", static_cast<unsigned long long>((ms / 60000ULL) % 60));
  std::snprintf(buf + n, sizeof buf - n, "%2llu.%03llus", static_cast<unsigned long long>((ms / 1000) % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

namespace {

// The label that runs the range: the one asked for, or the choice for its bit
// levels. After the message: NO_RULE when no rule covers the range,
// KERNEL_AUTO for a number that is no label.
constexpr int32_t NO_RULE = -1;
int32_t range_kernel(const run_state& rs, const assignment& stage, int32_t kernel) {
  if (kernel == KERNEL_AUTO) {
    kernel = choose_range_kernel(rs.gpu_type, stage.exponent, stage.bit_min, stage.bit_max);
    if (kernel == KERNEL_AUTO) {
      std::printf(msg::no_kernel, stage.bit_min, stage.bit_max);
      return NO_RULE;
    }
  }
  // A number that is no label has no name to print.
  if (label_of(kernel) == nullptr) {
    std::printf(msg::unknown_kernel, kernel);
    return KERNEL_AUTO;
  }
  return kernel;
}

// A valid checkpoint of the range: says so, restores its factors, and counts
// its finished live classes into rs.classes_done. False when there is none.
bool resume_range(run_state& rs, range_records& records, const range& stage, int32_t* first_class,
                  int32_t* factors_found, std::vector<int32_t>* beyond) {
  const number_form& form = *stage.form;
  const uint64_t k_min = stage.k_first();
  int32_t done_class = 0, stored_factors = 0;
  if (checkpoint_read(stage, &done_class, &stored_factors, beyond) != 1) return false;
  std::printf("%s", msg::ckp_found);
  std::printf(msg::ckp_last_class, done_class);
  if (!beyond->empty()) std::printf(msg::ckp_beyond, static_cast<int>(beyond->size()), beyond->size() == 1 ? "" : "es");
  std::printf(msg::ckp_factors, stored_factors, stored_factors == 1 ? "" : "s");
  *factors_found = stored_factors;
  records.restore_factors(stage, done_class, stored_factors);
  *first_class = done_class + 1;
  for (int32_t c = 0; c <= done_class; c++)
    if (form.class_is_live(stage.exponent, k_min + static_cast<uint64_t>(c))) rs.classes_done++;
  for (int32_t c : *beyond)
    if (form.class_is_live(stage.exponent, k_min + static_cast<uint64_t>(c))) rs.classes_done++;
  return true;
}

// A failed residue check as fmt says it: the class, the number, the k and
// what the device returned against the host's residue.
void print_mismatch(const run_state& rs, const char* fmt, const number_form& form, uint64_t exp,
                    const residue_mismatch& m) {
  // leave a compact progress line that the last class ended with "\r"
  if (rs.cfg->print_mode == 1) std::printf("\n");
  std::printf(fmt, m.class_number, number_name(form, exp).c_str(), static_cast<unsigned long long>(m.check.k),
              check_seen_text(m.check).c_str(), check_expected_text(m.check).c_str());
  std::fflush(stdout);
}

// The range's time (ms of this call), extrapolated to the whole range after a
// resume, and with_rate its rate.
void print_range_time(uint64_t ms, uint32_t restart_count, uint32_t classes_done, bool with_rate, double ghz_days) {
  std::printf("%s%s", restart_count == 0 ? msg::total_time : msg::since_restart, tf_duration_text(ms).c_str());
  // A resumed run that processed no class has nothing to extrapolate from:
  // the elapsed time stands alone.
  if (restart_count != 0 && classes_done > restart_count) {
    ms = static_cast<uint64_t>(classes_done) * ms / (classes_done - restart_count);
    std::printf("%s%s", msg::estimated, tf_duration_text(ms).c_str());
  }
  if (with_rate) std::printf(msg::rate, ghz_days * 86400000.0 / static_cast<double>(ms));
  std::printf("\n\n");
}

// What follows a finished class of a normal run: the add file merged once it
// has stood for five minutes, and the checkpoint when its rule says so (after
// every n classes, after CheckpointDelay seconds, or at an interrupt).
class class_bookkeeping {
 public:
  class_bookkeeping(const run_state& rs, const range_records& records, const range& stage, bool checkpoints,
                    add_file_merger* add_files)
      : rs_(rs),
        records_(records),
        stage_(stage),
        checkpoints_(checkpoints),
        add_files_(add_files),
        countdown_(rs.cfg->checkpoints),
        last_checkpoint_(std::time(nullptr)) {}
  // True when class c's checkpoint was written (c the end of the prefix of
  // finished classes, beyond the ones finished after it).
  bool after_class(int32_t c, int32_t factors_found, const std::vector<int32_t>& beyond = {}) {
    const time_t now = std::time(nullptr);
    if (add_files_ != nullptr && !add_file_pending_) {
      add_file_pending_ = add_files_->pending(rs_.cfg->workfile.c_str());
      add_file_seen_ = now;
    } else if (add_files_ != nullptr && now > add_file_seen_ + 300) {
      add_files_->merge(rs_.cfg->workfile.c_str());
      add_file_pending_ = 0;
    }
    if (!checkpoints_) return false;
    bool write = rs_.control.quit != 0;
    if (rs_.cfg->checkpoints > 1) {
      if (--countdown_ == 0) write = true;
    } else if (now - last_checkpoint_ > rs_.cfg->checkpoint_delay) {
      write = true;
    }
    if (!write) return false;
    keep_checkpoint(records_, stage_, c, factors_found, beyond);
    countdown_ = rs_.cfg->checkpoints;
    last_checkpoint_ = now;
    return true;
  }

 private:
  const run_state& rs_;
  const range_records& records_;
  const range& stage_;
  const bool checkpoints_;
  add_file_merger* const add_files_;
  int countdown_;
  time_t last_checkpoint_;
  int add_file_pending_ = 0;
  time_t add_file_seen_ = 0;
};

// The devices of a run on several that still take classes.
int usable_lanes(const run_state& rs) {
  int n = 0;
  for (int i = 0; i < rs.lane_count; i++)
    if (!rs.lanes[i].failed) n++;
  return n;
}

// A range worked by several devices at once: one worker thread per device,
// each with its own lane (session, pipeline, host sieve, sieve depth), takes
// the next live class whenever it is free. Everything the workers share (the
// classes left, the finished set, the factor count, the progress line, the
// factor records, the checkpoint, the tallies) is behind the one lock here.
class shared_range {
 public:
  shared_range(run_state& rs, const run_flags& flags, range_records& records, const range& stage, uint64_t k_from,
               class_bookkeeping& books)
      : rs_(rs),
        flags_(flags),
        records_(records),
        stage_(stage),
        k_min_(stage.k_first()),
        k_from_(k_from),
        books_(books) {}

  // Works every live class from first_class on that done_before does not
  // hold. outcome::done, outcome::failed (after the message; the classes
  // finished stay in the finished set), outcome::interrupted or
  // outcome::device_fault (the last device computed wrong residues).
  outcome run(int32_t first_class, int32_t factors, const std::vector<char>& done_before) {
    const number_form& form = *stage_.form;
    factors_ = factors;
    done_.assign(NUM_CLASSES, 0);
    live_class_.assign(NUM_CLASSES, 0);
    for (int32_t c = 0; c < NUM_CLASSES; c++) {
      // dead classes count as done for the prefix, but the checkpoint lists
      // only the live ones finished beyond it
      live_class_[c] = form.class_is_live(stage_.exponent, k_class(c)) ? 1 : 0;
      if (c < first_class || done_before[c] || !live_class_[c]) {
        done_[c] = 1;
        continue;
      }
      todo_.push_back(c);
    }
    advance_prefix();
    std::vector<int> workers;
    for (int i = 0; i < rs_.lane_count; i++) {
      device_lane& lane = rs_.lanes[i];
      if (lane.failed) continue;
      lane.named = true;
      if (*lane.sieve_primes > rs_.sieve_primes_upper_limit) *lane.sieve_primes = rs_.sieve_primes_upper_limit;
      // every device gets the kernels of the form before any class runs
      if (lane.device->build_form(form) != 0) {
        lane.failed = true;
        continue;
      }
      workers.push_back(i);
    }
    tallies_.assign(rs_.lane_count, tally{});
    live_ = static_cast<int>(workers.size());
    if (live_ == 0) {
      std::printf("%s", msg::no_device_left);
      return outcome::failed;
    }
    std::vector<std::thread> threads;
    for (int i : workers) threads.emplace_back([this, i] { work(i); });
    for (std::thread& t : threads) t.join();

    for (int i : workers) {
      const tally& t = tallies_[i];
      const double seconds = static_cast<double>(t.busy_us) / 1e6;
      std::printf(msg::device_tally, rs_.lanes[i].device_number, t.classes,
                  seconds > 0 ? static_cast<double>(t.candidates) / seconds / 1e6 : 0.0);
    }
    std::fflush(stdout);
    if (result_ == outcome::done && live_ == 0) {
      std::printf("%s", msg::no_device_left);
      result_ = outcome::failed;
      if (wrong_residues_) {
        // as on one device: the classes checked stay done, the range stays to be done
        std::printf(msg::range_kept, number_name(form, stage_.exponent).c_str(), stage_.bit_min, stage_.bit_max);
        result_ = outcome::device_fault;
      }
    }
    if (result_ == outcome::done && rs_.control.quit != 0 && !all_done()) result_ = outcome::interrupted;
    return result_;
  }

  int32_t factors() const { return factors_; }
  int32_t prefix_end() const { return prefix_; }
  uint32_t classes_run() const { return classes_run_; }
  // The finished classes after the prefix, ascending.
  std::vector<int32_t> beyond() const {
    std::vector<int32_t> out;
    for (int32_t c = prefix_ + 1; c < NUM_CLASSES; c++)
      if (done_[c] && live_class_[c]) out.push_back(c);
    return out;
  }

 private:
  struct tally {
    uint32_t classes = 0;
    uint64_t candidates = 0;
    uint64_t busy_us = 0;
  };

  uint64_t k_class(int32_t c) const {
    uint64_t k = k_min_ + static_cast<uint64_t>(c);
    if (k < k_from_) k += (k_from_ - k + NUM_CLASSES - 1) / NUM_CLASSES * NUM_CLASSES;
    return k;
  }
  void advance_prefix() {
    while (prefix_ + 1 < NUM_CLASSES && done_[prefix_ + 1]) prefix_++;
  }
  bool all_done() const { return prefix_ == NUM_CLASSES - 1; }

  // The next class for a free device: one a failed device gave back first,
  // then the lowest not yet handed out; -1 when none is left or the range stops.
  int32_t take() {
    if (result_ != outcome::done || stop_ || rs_.control.quit != 0) return -1;
    if (!returned_.empty()) {
      const int32_t c = returned_.back();
      returned_.pop_back();
      return c;
    }
    if (next_ < todo_.size()) return todo_[next_++];
    return -1;
  }

  // A class whose check failed on lane runs there once more from a fresh
  // sieve, as on one device; a second failure means the device computes
  // wrong residues: it is named and stopped, and the class goes to the others.
  // What tf_class_run returned the second time.
  outcome redo_checked(device_lane& lane, uint64_t k, progress_class_stats* st, timer_record* class_timer) {
    const number_form& form = *stage_.form;
    {
      std::lock_guard<std::mutex> hold(lock_);
      print_mismatch(rs_, msg::check_redo, form, stage_.exponent, lane.mismatch);
    }
    if (rs_.cfg->gpu_sieve != 1) lane.sieve->init_class(rs_.sieve_primes_upper_limit, stage_.exponent, k);
    *st = progress_class_stats{};
    const outcome rc = tf_class_run(rs_, lane, stage_, k, flags_, st, class_timer);
    if (rc == outcome::residue_mismatch) {
      std::lock_guard<std::mutex> hold(lock_);
      print_mismatch(rs_, msg::check_again, form, stage_.exponent, lane.mismatch);
      std::printf(msg::device_wrong, lane.device->device_info.name);
      wrong_residues_ = true;
    }
    return rc;
  }

  void work(int i) {
    device_lane& lane = rs_.lanes[i];
    const bool quiet = flags_.quiet;
    for (;;) {
      int32_t c;
      {
        std::lock_guard<std::mutex> hold(lock_);
        c = take();
      }
      if (c < 0) return;
      const uint64_t k = k_class(c);
      if (rs_.cfg->gpu_sieve != 1) lane.sieve->init_class(rs_.sieve_primes_upper_limit, stage_.exponent, k);
      progress_class_stats st{};
      timer_record class_timer;
      outcome rc;
      if (io_device_fault(lane.device_number, tallies_[i].classes)) {
        std::fprintf(stderr, msg::test_fault, lane.device_number);
        rc = outcome::failed;
      } else {
        rc = tf_class_run(rs_, lane, stage_, k, flags_, &st, &class_timer);
        if (rc == outcome::residue_mismatch) rc = redo_checked(lane, k, &st, &class_timer);
      }

      // A failed pass may leave reads queued into the pipeline's host memory:
      // let them land before anything of the lane is freed (errors of a lost
      // device say nothing more here).
      if (rc != outcome::done) clFinish(lane.device->command_queue());
      std::lock_guard<std::mutex> hold(lock_);
      if (rc != outcome::done) {
        // Its class was never counted: another device takes it.
        std::printf(msg::device_failed, lane.device_number, c);
        std::fflush(stdout);
        returned_.push_back(c);
        lane.failed = true;
        live_--;
        return;
      }
      if (!quiet) print_progress_header(rs_);
      rs_.classes_done++;
      progress_set_classes_done(rs_);
      int found = 0;
      const outcome finished = tf_class_finish(rs_, lane, stage_, k, flags_, records_, class_timer, st, &found);
      if (finished != outcome::done) {
        // the class's records are not safe: it is not done
        rs_.classes_done--;
        if (result_ == outcome::done) result_ = finished;
        return;
      }
      timer_record end = class_timer;
      tally& t = tallies_[i];
      t.classes++;
      t.candidates += static_cast<uint64_t>(st.block_count) * st.threads_per_grid;
      t.busy_us += timer_diff(&end);
      classes_run_++;
      factors_ += found;
      done_[c] = 1;
      advance_prefix();
      books_.after_class(prefix_, factors_, beyond());
      if (rs_.cfg->stop_after_factor >= 2 && factors_ > 0) stop_ = true;
      std::fflush(nullptr);
    }
  }

  run_state& rs_;
  const run_flags& flags_;
  range_records& records_;
  const range& stage_;
  const uint64_t k_min_, k_from_;
  class_bookkeeping& books_;

  std::mutex lock_;
  std::vector<int32_t> todo_;
  size_t next_ = 0;
  std::vector<int32_t> returned_;
  std::vector<char> done_;
  std::vector<char> live_class_;
  int32_t prefix_ = -1;
  int32_t factors_ = 0;
  uint32_t classes_run_ = 0;
  outcome result_ = outcome::done;
  bool stop_ = false;
  int live_ = 0;
  bool wrong_residues_ = false;  // a device was stopped for computing wrong residues
  std::vector<tally> tallies_;
};

}  // namespace

tf_result tf(run_state& rs, const assignment& stage, const run_flags& flags, int32_t st_class, uint64_t st_k,
             int32_t kernel) {
  const number_form& form = *stage.form;
  const uint64_t exp = stage.exponent;
  const int32_t bit_min = stage.bit_min, bit_max = stage.bit_max;
  const bool quiet = flags.quiet;
  // work, as opposed to a test of the device
  const bool normal = flags.write_records;

  const double ghz_days = tf_ghz_days(stage);
  if (!quiet) std::printf(msg::start, form.name_prefix, exp, bit_min, bit_max, ghz_days);

  range_records records(rs, flags.write_records, quiet);
  timer_record timer;
  timer_init(&timer);
  rs.classes_done = 0;
  progress_begin_range(rs, flags.every_class);

  uint64_t k_min = calculate_k(bit_min, exp);
  uint64_t k_max = calculate_k(bit_max, exp);
  // calculate_k gives 1 where even k = 1 is too big (2p + 1 above 2^bit_max):
  // such a range holds no candidate, and k = 1 must not be tested for it.
  if (first_k_from(bit_max, exp) <= 1) k_max = 0;
  // Classes whose first member lies below 2^bit_min start one step later:
  // that candidate belongs to the range below.
  const uint64_t k_from = first_k_from(bit_min, exp);

  if (flags.probe != nullptr) flags.probe->window(st_k, &k_min, &k_max);
  k_min = k_min / NUM_CLASSES * NUM_CLASSES;
  if (!quiet) std::printf(msg::k_range, static_cast<unsigned long long>(k_min), static_cast<unsigned long long>(k_max));

  kernel = range_kernel(rs, stage, kernel);
  // Nothing has been written for the range: the caller may go on with other work.
  if (kernel == NO_RULE) return {outcome::no_kernel};
  if (kernel == KERNEL_AUTO) return {outcome::failed};
  range searched(stage);
  searched.k_min = k_min;
  searched.k_max = k_max;
  searched.kernel = kernel;
  searched.device_fed = rs.cfg->gpu_sieve == 1;
  searched.label = label_name(kernel, searched.device_fed);
  if (!quiet) std::printf(msg::using_kernel, searched.label);
  // The kernels of another form than 2^p - 1 are built when its first range runs.
  if (rs.device->build_form(form) != 0) return {outcome::failed};

  // Another korvix in this folder may work on the same exponent: its checkpoint is not ours.
  const checkpoint_claim claim(form, exp, normal && rs.cfg->checkpoints != 0);
  const bool checkpoints = claim.held();
  int32_t first_class = 0;
  int32_t last_class = NUM_CLASSES - 1;
  int32_t factors_found = 0;
  uint32_t restart_count = 0;
  // Classes finished after the checkpoint's prefix (a run on several devices).
  std::vector<int32_t> beyond;
  if (flags.probe != nullptr) {
    first_class = last_class = st_class % NUM_CLASSES;
  } else if (checkpoints && resume_range(rs, records, searched, &first_class, &factors_found, &beyond)) {
    restart_count = rs.classes_done;
  }
  std::vector<char> done_before(NUM_CLASSES, 0);
  for (int32_t c : beyond) done_before[c] = 1;

  class_bookkeeping books(rs, records, searched, checkpoints, flags.add_files);
  // Last class whose pass finished; kept so a failed summary write can leave
  // a checkpoint that covers exactly the work done.
  int32_t finished_class = first_class - 1;
  // Last class passed to tf_class in this call, and the last one checkpointed.
  int32_t last_passed = -1, last_written = -1;
  bool class_ran = false;

  // A run on several devices shares every range out, even when all but one
  // have failed (the one left need not be the run's first).
  if (normal && rs.lane_count > 1 && usable_lanes(rs) > 0) {
    shared_range shared(rs, flags, records, searched, k_from, books);
    const outcome r = shared.run(first_class, factors_found, done_before);
    factors_found = shared.factors();
    finished_class = shared.prefix_end();
    if (r != outcome::done) {
      if (r == outcome::failed) std::printf(msg::class_failed, form.name_prefix, exp, bit_min, bit_max);
      if (checkpoints && shared.classes_run() > 0)
        keep_checkpoint(records, searched, finished_class, factors_found, shared.beyond());
      return {r};
    }
    class_ran = shared.classes_run() > 0;
    first_class = last_class + 1;  // the loop below has nothing left
  } else if (normal && rs.lane_count > 1) {
    std::printf("%s", msg::no_device_left);
    return {outcome::failed};
  }

  for (int32_t c = first_class; c <= last_class; c++) {
    uint64_t k_class = k_min + static_cast<uint64_t>(c);
    if (k_class < k_from) k_class += (k_from - k_class + NUM_CLASSES - 1) / NUM_CLASSES * NUM_CLASSES;
    if (!form.class_is_live(exp, k_class) || done_before[c]) {
      finished_class = c;
      continue;
    }
    if (rs.control.quit != 0) {
      if (rs.cfg->print_mode == 1) std::printf("\n");
      // The interrupt may have come after the last class's checkpoint rule
      // ran; its classes must not be lost.
      if (checkpoints && last_passed >= 0 && last_written != last_passed)
        keep_checkpoint(records, searched, last_passed, factors_found, beyond);
      return {outcome::interrupted};
    }

    if (rs.cfg->sieve_on_gpu == 1) {
      // The device sieve runs beside the host sieve; the pass takes the host
      // sieve's candidates, so the class is prepared for it as usual.
      uint64_t k_copy = k_class;
      gpu_sieve_io io;
      io.sieve = rs.device->debug_sieve.get();
      io.max_threads_per_block = rs.device->device_info.max_threads_per_block;
      io.threads_per_grid = rs.threads_per_grid;
      io.ktab = rs.pipe->h_ktab[0].get();
      io.mult = rs.pipe->h_k_mult.get();
      io.save = rs.pipe->h_savestate.get();
      gpu_sieve_init(io, exp, k_copy);
      gpu_sieve_run(io, k_copy);
    }
    if (rs.cfg->gpu_sieve != 1) rs.sieve->init_class(rs.sieve_primes_upper_limit, exp, k_class);

    if (!quiet) print_progress_header(rs);

    rs.classes_done++;
    progress_set_classes_done(rs);

    device_lane lane = lane_of(rs);
    int found = 0;
    outcome pass = tf_class(rs, lane, searched, k_class, flags, records, &found);
    if (pass == outcome::residue_mismatch) {
      // The card returned a wrong residue (or none) for a candidate of the
      // class, so its other answers there are in doubt: the class runs again
      // from a fresh sieve; a second failure means the device is at fault.
      print_mismatch(rs, msg::check_redo, form, exp, lane.mismatch);
      if (rs.cfg->gpu_sieve != 1) rs.sieve->init_class(rs.sieve_primes_upper_limit, exp, k_class);
      pass = tf_class(rs, lane, searched, k_class, flags, records, &found);
      if (pass == outcome::residue_mismatch) {
        print_mismatch(rs, msg::check_again, form, exp, lane.mismatch);
        std::printf(msg::device_wrong, rs.device->device_info.name);
        std::printf(msg::range_kept, number_name(form, exp).c_str(), bit_min, bit_max);
        std::fflush(stdout);
        // the classes checked before this one stay done
        if (checkpoints && last_passed >= 0 && last_written != last_passed)
          keep_checkpoint(records, searched, last_passed, factors_found, beyond);
        return {outcome::device_fault};
      }
    }
    if (pass == outcome::failed) {
      std::printf(msg::class_failed, form.name_prefix, exp, bit_min, bit_max);
      return {outcome::failed};
    }
    if (pass == outcome::interrupted) {
      // An interrupt ended the wait for the results file: this class is not done.
      if (checkpoints && last_passed >= 0 && last_written != last_passed)
        keep_checkpoint(records, searched, last_passed, factors_found, beyond);
      return {outcome::interrupted};
    }
    factors_found += found;
    finished_class = c;
    last_passed = c;
    class_ran = true;

    if (normal) {
      if (books.after_class(c, factors_found, beyond)) last_written = c;
      if (rs.cfg->stop_after_factor >= 2 && factors_found > 0) {
        std::fflush(nullptr);
        break;
      }
    }
    std::fflush(nullptr);
  }

  // In compact mode report_summary ends the overwritten progress line first.
  tf_result result;
  if (!quiet) {
    const outcome written = records.report_summary(searched, factors_found);
    if (written != outcome::done) {
      // The record is not safe yet: keep (or leave) a checkpoint of the work
      // done so a rerun writes the record without repeating the classes.
      if (checkpoints && finished_class >= 0) keep_checkpoint(records, searched, finished_class, factors_found, beyond);
      return {written};
    }
  }
  if (flags.probe == nullptr) {
    result.value = factors_found;
    if (checkpoints) {
      checkpoint_delete(form, exp);
      delete_range_factors(form, exp);
    }
  } else {
    // A self-test whose class did not run has nothing reported.
    result.value = flags.probe->verdict(rs, exp, st_k, kernel, class_ran ? rs.pipe->h_RES[0] : 0);
  }
  if (quiet) return result;

  print_range_time(timer_diff(&timer) / 1000, restart_count, rs.classes_done, normal, ghz_days);
  return result;
}
