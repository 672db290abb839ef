// Per-class pass: sieve, launch and collect the candidates of one class.
#include "engine/class_pass.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/primes.hpp"
#include "common/result_layout.hpp"
#include "common/timer.hpp"
#include "engine/device_lane.hpp"
#include "engine/k_bounds.hpp"
#include "engine/progress.hpp"
#include "engine/residue_check.hpp"
#include "engine/sieve.hpp"
#include "files/results.hpp"
#include "opencl/check_reads.hpp"
#include "opencl/device.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/kernels.hpp"
#include "opencl/launch.hpp"
#include "opencl/pipeline.hpp"

namespace {

namespace msg {
constexpr const char* copy_res = "Error %d: Copying h_RES(clEnqueueWriteBuffer)\n";
constexpr const char* wait_res = "Error %d: Waiting for copy RES call to finish. (clWaitForEvents)\n";
constexpr const char* copy_ktab = "Error %d: Copying h_ktab(clEnqueueWriteBuffer)\n";
constexpr const char* run_kernel = "Error 1: Starting kernel %s. (run_kernel)\n";
constexpr const char* query_event = "Error %d: Querying event %d. (clGetEventInfo)\n";
constexpr const char* exec_failed = "Error %d during execution of block %d in h_ktab[%u]\n";
constexpr const char* wait_kernel = "Error %d: Waiting for kernel call to finish. (clWaitForEvents)\n";
constexpr const char* read_res = "Error %d: clEnqueueReadBuffer RES failed.\n";
constexpr const char* incomplete = "Block %u, k_min=%llu in h_ktab[%d] not yet complete!\n";
constexpr const char* device_sieve = "ERROR: device sieve: %s\n";
constexpr const char* device_named = "  device %d";
constexpr const char* read_check = "Error %d: reading a launch's check (clEnqueueReadBuffer).\n";
}  // namespace msg

// The tag of a launch on pipe that checks into slot: a count of the
// pipeline's launches above the slot number, so a slot still holding an
// earlier launch's record (a card that wrote nothing) never passes for this
// one's; never 0. Each device has its own result buffer, so its own count.
uint32_t next_check_tag(pipeline& pipe, uint32_t slot) {
  uint32_t& launches = pipe.check_launches;
  launches = (launches + 1) & 0x0FFFFFFFu;
  if (launches == 0) launches = 1;
  return launches << 4 | slot;
}

// The checks of one class's launches, each decided by the host's own
// arithmetic once its slot has been read; the first mismatch kept. The host
// keeps what it needs to decide a launch whose slot is not read yet, until
// it is decided (check_reads: launch j checks into slot j mod 16, and is
// decided before launch j + 32 is enqueued).
class class_check {
 public:
  class_check(const run_flags& flags, const device_lane& lane)
      : seam_counts_(!flags.quiet && residue_fault_reaches(lane.device_number)) {}
  check_launch& record(uint64_t launch) { return launches_[check_reads::record_of(launch)]; }
  void decide(uint64_t launch, const uint32_t* slot, bool class_last) {
    uint32_t words[RES_CHECK_SLOT_WORDS];
    std::memcpy(words, slot, sizeof words);
    residue_fault_apply(words, seam_counts_, class_last);
    const check_result r = check_record(record(launch), words);
    if (r.outcome != check_outcome::match && !failed_) {
      failed_ = true;
      first_ = r;
    }
  }
  // The pass's outcome for a class whose check failed; what was seen goes to *seen.
  outcome mismatch(uint64_t k_first, residue_mismatch* seen) const {
    seen->class_number = static_cast<int32_t>(k_first % NUM_CLASSES);
    seen->check = first_;
    return outcome::residue_mismatch;
  }
  bool failed() const { return failed_; }

 private:
  const bool seam_counts_;
  check_launch launches_[check_reads::RECORDS];
  bool failed_ = false;
  check_result first_;
};

// The first offset n of the block starting at k_base whose candidate
// f = 2 (k_base + CLASS_STEP n) exp + 1 is divisible by 13 (n < 13): such an f never
// divides 2^exp - 1, since that would need 2^exp = 1 mod 13 and so 12 | exp.
// Nor (2^exp + 1)/3: that would need 2^exp = -1 mod 13, so 2^(2 exp) = 1 and
// 12 | 2 exp, which no odd exp gives. For exp = 13 no f is a multiple of 13,
// and 17 takes its place (8 | exp, or 8 | 2 exp with 2^exp = -1).
uint32_t never_factor_offset(uint64_t exp, uint64_t k_base) {
  return first_hit(exp % 13 == 0 ? 17 : 13, exp, k_base);
}

// The sieve fills every block, so the class's last block runs past the range.
// Its entries beyond k_last become a candidate that is never a factor: the
// launch keeps its shape and time, and no factor outside the range is
// reported or takes one of the ten places the result buffer has. Returns the
// block's largest entry after that (the table rises up to the replaced ones).
uint32_t end_block_at(uint32_t* ktab, uint32_t n, uint64_t exp, uint64_t k_base, uint64_t k_last) {
  uint32_t* past = ktab;
  if (k_last >= k_base) {
    const uint64_t last_in_range = (k_last - k_base) / CLASS_STEP;
    if (last_in_range >= ktab[n - 1]) return ktab[n - 1];
    past = std::upper_bound(ktab, ktab + n, static_cast<uint32_t>(last_in_range));
  }
  const uint32_t pad = never_factor_offset(exp, k_base);
  std::fill(past, ktab + n, pad);
  return past == ktab ? pad : std::max(pad, past[-1]);
}

// The event slot for a new command: an event left from a block that ended
// in an error is released first.
cl_event* fresh(cl::Event& slot) {
  slot = cl::Event();
  return &slot();
}

}  // namespace

// Deeper sieving when the host waits on the device, shallower when the
// device waits on the host.
void tune_sieve_primes(const settings& cfg, uint32_t upper_limit, uint32_t* sieve_primes, uint64_t avg_wait) {
  uint32_t& sp = *sieve_primes;
  if (avg_wait > 500 && sp < upper_limit) {
    sp = sp * 9u / 8u;
    if (sp > upper_limit) sp = upper_limit;
  }
  if (avg_wait < 150 && sp > cfg.sieve_primes_min) {
    sp = sp * 7u / 8u;
    if (sp < cfg.sieve_primes_min) sp = cfg.sieve_primes_min;
  }
}

void tune_sieve_primes(run_state& rs, uint64_t avg_wait) {
  tune_sieve_primes(*rs.cfg, rs.sieve_primes_upper_limit, &rs.sieve_primes, avg_wait);
}

// The end of a class in both modes of the pass: the progress line (with the
// block figures in st), for the host sieve its depth tuning and the renewed
// SievePrimes field, the line end, and the factors of RES on the screen and
// in the results file, whose count goes to *factors.
outcome tf_class_finish(run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                        range_records& records, const timer_record& class_timer, const progress_class_stats& stats,
                        int* factors) {
  pipeline& pipe = *lane.pipe;
  const bool host_sieve = !r.device_fed;
  const bool quiet = flags.quiet;
  if (!quiet) {
    progress_class_stats st = stats;
    st.class_number = static_cast<int32_t>(k_first % NUM_CLASSES);
    timer_record start = class_timer;
    st.elapsed_ms = timer_diff(&start) / 1000;
    if (st.elapsed_ms == 0) st.elapsed_ms = 1;
    st.ghz_days = tf_ghz_days(r);
    // the SievePrimes field of a device-fed class shows the device sieve's depth for this exponent
    if (!host_sieve) progress_set_text(rs, 's', "%7d", static_cast<int>(pipe.fed_sieve->primes_used()));
    const bool shown = progress_show_class(rs, st, class_timer, pipe.h_RES[0]);
    if (host_sieve) {
      if (rs.cfg->sieve_primes_adjust == 1)
        tune_sieve_primes(*rs.cfg, rs.sieve_primes_upper_limit, lane.sieve_primes,
                          st.cpu_wait_us / static_cast<uint64_t>(st.block_count));
      progress_set_text(rs, 's', "%7d", static_cast<int>(*lane.sieve_primes));
    }
    if (shown) {
      if (lane.named) std::printf(msg::device_named, lane.device_number);
      progress_end_line(rs);
    }
  }

  const uint32_t count = pipe.h_RES[0];
  if (!quiet) {
    const uint32_t shown = count < 10 ? count : 10;
    for (uint32_t i = 0; i < shown; i++) {
      char text[32];
      const uint32_t* w = pipe.h_RES.get() + 1 + 3 * i;
      factor_to_decimal(w[0], w[1], w[2], text);
      const outcome written = records.report_factor(static_cast<int>(i), r, text);
      if (written != outcome::done) return written;
    }
    const outcome written = count >= 10 ? records.report_additional_factors(r, static_cast<int>(count)) : outcome::done;
    if (written != outcome::done) return written;
  }
  *factors = static_cast<int>(count);
  return outcome::done;
}

// The pass fed by the device sieve: the device sieves the class up to k_max
// (nothing beyond it) and the kernels take the survivors from device memory;
// the host zeroes RES, enqueues the launches and reads RES once at the end.
static outcome tf_class_fed(const run_flags& flags, device_lane& lane, const number_form& form, int32_t kernel,
                            uint64_t exp, int32_t bit_max, uint64_t k_first, uint64_t k_max, progress_class_stats* out,
                            timer_record* class_timer) {
  device_session& session = *lane.device;
  pipeline& pipe = *lane.pipe;
  timer_init(class_timer);
  cl_command_queue queue = session.command_queue();
  std::memset(pipe.h_RES.get(), 0, RES_BYTES);
  cl_int status =
      clEnqueueWriteBuffer(queue, pipe.d_RES(), CL_TRUE, 0, RES_BYTES, pipe.h_RES.get(), 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::printf(msg::copy_res, status);
    return outcome::failed;
  }

  if (check_preinit(label_of(kernel)->family, exp, bit_max) != 0) return outcome::failed;
  device_fed_kernel fed;
  fed.kernel = session.factor_kernel_of(form, FEED_DEVICE);
  fed.shape = session.variant.shape;
  fed.exp = exp;
  fed.res = pipe.d_RES();
  fed.deep = bit_max > 64;

  class_check check(flags, lane);
  check_reads reads(queue, pipe.d_RES(), pipe.check_words,
                    [&check](uint64_t launch, const uint32_t* words, bool last) { check.decide(launch, words, last); });
  fed.check_tag = [&check, &pipe, exp](uint64_t launch, uint64_t k_start, uint32_t candidates) {
    check_launch& l = check.record(launch);
    l = check_launch();
    l.tag = next_check_tag(pipe, check_reads::slot_of(launch));
    l.exp = exp;
    l.k_base = k_start;
    l.entries = candidates;
    return l.tag;
  };
  fed.checks = &reads;

  const uint64_t n = device_sieve_class_size(k_first, k_max);
  uint64_t tested = 0;
  std::string error;
  if (!pipe.fed_sieve->run_class(fed, k_first, n, &error, &tested)) {
    std::fprintf(stderr, msg::device_sieve, error.c_str());
    return outcome::failed;
  }
  status = clEnqueueReadBuffer(queue, pipe.d_RES(), CL_TRUE, 0, RES_BYTES, pipe.h_RES.get(), 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::printf(msg::read_res, status);
    return outcome::failed;
  }
  // the launches after the class's last read of their slots
  reads.decide_rest(pipe.h_RES.get());
  if (check.failed()) return check.mismatch(k_first, &lane.mismatch);
  // The class as one block of the candidates the kernels tested; the host
  // never waits on a sieve here, so there is nothing to tune.
  progress_class_stats& st = *out;
  st.block_count = 1;
  st.threads_per_grid = tested > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(tested);
  st.cpu_wait_us = 0;
  return outcome::done;
}

outcome tf_class_run(const run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                     progress_class_stats* out, timer_record* class_timer) {
  const number_form& form = *r.form;
  const int32_t kernel = r.kernel;
  const uint64_t exp = r.exponent;
  const int32_t bit_max = r.bit_max;
  uint64_t k_min = k_first;
  uint64_t k_max = r.k_last();
  if (r.device_fed) return tf_class_fed(flags, lane, form, kernel, exp, bit_max, k_min, k_max, out, class_timer);
  device_session& session = *lane.device;
  pipeline& pipe = *lane.pipe;
  timer_init(class_timer);

  // Nothing after k_last is tested for a factor; a class with no candidate
  // up to it still runs its one block, as every class does.
  const uint64_t k_last = k_max;
  if (k_max <= k_min) k_max = k_min + 1;

  std::memset(pipe.h_RES.get(), 0, RES_BYTES);
  cl_int status = clEnqueueWriteBuffer(session.command_queue(), pipe.d_RES(), CL_FALSE, 0, RES_BYTES, pipe.h_RES.get(),
                                       0, nullptr, fresh(pipe.copy_event[0]));
  if (status != CL_SUCCESS) {
    std::printf(msg::copy_res, status);
    return outcome::failed;
  }

  const int streams = rs.cfg->num_streams;
  uint64_t k_base[MAX_STREAMS];
  int32_t block_of[MAX_STREAMS] = {};  // the stream's block: the launch's number in the class
  uint32_t n_max[MAX_STREAMS] = {};    // each block's largest entry
  for (int i = 0; i < MAX_STREAMS; i++) {
    pipe.stream_status[i] = STREAM_FREE;
    k_base[i] = 0;
  }
  class_check check(flags, lane);
  check_reads reads(session.command_queue(), pipe.d_RES(), pipe.check_words,
                    [&check](uint64_t launch, const uint32_t* words, bool last) { check.decide(launch, words, last); });

  if (check_preinit(label_of(kernel)->family, exp, bit_max) != 0) return outcome::failed;

  status = clWaitForEvents(1, &pipe.copy_event[0]());
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::wait_res, status);
    return outcome::failed;
  }
  pipe.copy_event[0] = cl::Event();

  const char* kernel_name = r.label;
  const uint32_t per_block = lane.threads_per_grid;
  const size_t ktab_bytes = static_cast<size_t>(per_block) * sizeof(uint32_t);
  int32_t block_count = 0;
  int32_t running = 0;
  uint64_t cpu_wait = 0;

  while (k_min <= k_max || running > 0) {
    const int s = block_count % streams;
    if (pipe.stream_status[s] == STREAM_FREE && k_min <= k_max) {
      uint32_t* ktab = pipe.h_ktab[s].get();
      lane.sieve->candidates(ktab, per_block, *lane.sieve_primes);
      k_base[s] = k_min;
      // the sieve hands out rising offsets
      n_max[s] = ktab[per_block - 1];
      const uint64_t advance = CLASS_STEP * (static_cast<uint64_t>(ktab[per_block - 1]) + 1);
      if (k_min + advance - CLASS_STEP > k_last) n_max[s] = end_block_at(ktab, per_block, exp, k_min, k_last);
      // the launch's kernel runs after its table's copy: the copy waits for
      // the read of the record the launch overwrites
      const cl_event reuse = reads.reuse_wait(static_cast<uint64_t>(block_count));
      status = clEnqueueWriteBuffer(session.command_queue(), pipe.d_ktab[s](), CL_FALSE, 0, ktab_bytes, ktab,
                                    reuse != nullptr ? 1 : 0, reuse != nullptr ? &reuse : nullptr,
                                    fresh(pipe.copy_event[s]));
      if (status != CL_SUCCESS) {
        std::printf(msg::copy_ktab, status);
        return outcome::failed;
      }
      running++;
      block_of[s] = block_count;
      block_count++;
      k_min += advance;
      pipe.stream_status[s] = STREAM_FILLED;
    }

    bool all_busy = true;
    for (int i = 0; i < streams; i++) {
      switch (pipe.stream_status[i]) {
        case STREAM_FREE:
          if (k_min <= k_max) all_busy = false;
          break;
        case STREAM_FILLED: {
          const uint64_t launch = static_cast<uint64_t>(block_of[i]);
          check_launch& l = check.record(launch);
          l = check_launch();
          l.tag = next_check_tag(pipe, check_reads::slot_of(launch));
          l.exp = exp;
          l.k_base = k_base[i];
          l.entries = per_block;
          // the table is refilled before the launch may be decided: keep the entry it checks
          l.entry_known = true;
          const int rc = run_factor_kernel(session, pipe, i, exp, k_base[i], n_max[i], lane.threads_per_grid,
                                           lane.gpu_type, form, l.tag, &l.entry);
          // (an entry past the table cannot be the launch's: a mismatch)
          if (rc == 0) l.entry_offset = l.entry < per_block ? pipe.h_ktab[i][l.entry] : ~0u;
          if (rc != 0) {
            std::fprintf(stderr, msg::run_kernel, kernel_name);
            return outcome::failed;
          }
          status = reads.launched(launch, pipe.exec_event[i](), k_min <= k_max);
          if (status != CL_SUCCESS) {
            std::printf(msg::read_check, status);
            return outcome::failed;
          }
          clFlush(session.command_queue());
          pipe.stream_status[i] = STREAM_LAUNCHED;
          break;
        }
        case STREAM_LAUNCHED: {
          cl_int exec = 0;
          status = clGetEventInfo(pipe.exec_event[i](), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof exec, &exec, nullptr);
          if (status != CL_SUCCESS) {
            std::fprintf(stderr, msg::query_event, status, i);
            return outcome::failed;
          }
          if (exec > 0) break;
          pipe.exec_event[i] = cl::Event();
          pipe.copy_event[i] = cl::Event();
          if (exec < 0) {
            std::fprintf(stderr, msg::exec_failed, exec, block_count, static_cast<unsigned>(i));
            return outcome::failed;
          }
          // the reads whose kernels are done, without waiting on any
          status = reads.poll(false);
          if (status != CL_SUCCESS) {
            std::printf(msg::read_check, status);
            return outcome::failed;
          }
          pipe.stream_status[i] = STREAM_DONE;
        }
          [[fallthrough]];
        case STREAM_DONE:
          running--;
          pipe.stream_status[i] = STREAM_FREE;
          if (k_min <= k_max || running == 0) all_busy = false;
          break;
        default:
          break;
      }
    }
    if (!all_busy) continue;

    // Every stream is occupied (or nothing is left to fill): block on the
    // oldest block in flight.
    timer_record t0;
    timer_init(&t0);
    int idx = (k_min < k_max ? block_count - running : block_count) % streams;
    if (pipe.stream_status[idx] != STREAM_LAUNCHED) {
      idx = -1;
      for (int i = 0; i < streams; i++)
        if (pipe.stream_status[i] == STREAM_LAUNCHED) {
          idx = i;
          break;
        }
      if (idx < 0) {
        running = 0;
        continue;
      }
    }
    status = clWaitForEvents(1, &pipe.exec_event[idx]());
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::wait_kernel, status);
      return outcome::failed;
    }
    if (running > 1) cpu_wait += timer_diff(&t0);
  }

  for (int i = 0; i < streams; i++)
    if (pipe.stream_status[i] != STREAM_FREE)
      std::fprintf(stderr, msg::incomplete, static_cast<unsigned>(block_count - i),
                   static_cast<unsigned long long>(k_base[i]), i);

  status = clEnqueueReadBuffer(session.command_queue(), pipe.d_RES(), CL_TRUE, 0, RES_BYTES, pipe.h_RES.get(), 0,
                               nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::printf(msg::read_res, status);
    return outcome::failed;
  }
  // every kernel is done: the reads in flight, then the launches after the last
  status = reads.poll(true);
  if (status != CL_SUCCESS) {
    std::printf(msg::read_check, status);
    return outcome::failed;
  }
  reads.decide_rest(pipe.h_RES.get());

  if (check.failed()) return check.mismatch(k_first, &lane.mismatch);

  progress_class_stats& st = *out;
  st.block_count = block_count > 0 ? block_count : 1;
  st.threads_per_grid = per_block;
  st.cpu_wait_us = cpu_wait;
  return outcome::done;
}

outcome tf_class(run_state& rs, device_lane& lane, const range& r, uint64_t k_first, const run_flags& flags,
                 range_records& records, int* factors) {
  progress_class_stats st{};
  timer_record class_timer;
  const outcome rc = tf_class_run(rs, lane, r, k_first, flags, &st, &class_timer);
  if (rc != outcome::done) return rc;
  return tf_class_finish(rs, lane, r, k_first, flags, records, class_timer, st, factors);
}
