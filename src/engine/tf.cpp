#include "engine/tf.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "diagnostics/timer.hpp"
#include "engine/class_pass.hpp"
#include "engine/k_bounds.hpp"
#include "engine/progress.hpp"
#include "engine/sieve.hpp"
#include "files/add_file.hpp"
#include "files/checkpoint.hpp"
#include "files/results.hpp"
#include "opencl/gpu_sieve.hpp"

kernel_info kernel_table[KERNEL_ROWS] = {
    {0, "auto", 0, 0, nullptr},
    {1, "mod_128_64_k", 0, 0, nullptr},
    {2, "korvix_cl_barrett79_ns", 64, 70, nullptr},
    {3, "korvix_cl_71", 61, 71, nullptr},
    {4, "korvix_cl_63", 0, 64, nullptr},
    {5, "korvix_cl_barrett72", 64, 70, nullptr},
    {6, "korvix_cl_barrett79", 64, 79, nullptr},
    {7, "korvix_cl_barrett92", 64, 92, nullptr},
    {8, "barrett15_60", 45, 58, nullptr},
    {9, "barrett15_75", 60, 72, nullptr},
    {10, "UNKNOWN kernel", 0, 0, nullptr},
    {11, "korvix_cl_64", 0, 64, nullptr},
    {12, "korvix_cl_barrett92", 64, 92, nullptr},
    {13, "korvix_cl_sieve_init", 0, 0, nullptr},
    {14, "korvix_cl_sieve", 0, 0, nullptr},
};

namespace {

namespace msg {
constexpr const char* start = "Starting trial factoring M%u from 2^%d to 2^%d (%4.2fGHz-days)\n";
constexpr const char* k_range = "  k_min = %llu - k_max = %llu\n";
constexpr const char* using_kernel = "Using GPU kernel \"%s\"\n";
constexpr const char* no_kernel = "ERROR: No suitable kernel found for bit_min=%d, bit_max=%d.\n";
constexpr const char* unknown_kernel = "ERROR: Unknown kernel selected (%d)!\n";
constexpr const char* class_failed = "ERROR from tf_class.\n";
constexpr const char* ckp_found = "\nfound a valid checkpoint file!\n";
constexpr const char* ckp_last_class = "  last finished class was: %d\n";
constexpr const char* ckp_factors = "  found %d factor%s already\n\n";
constexpr const char* total_time = "tf(): total time spent: ";
constexpr const char* since_restart = "tf(): time spent since restart:   ";
constexpr const char* estimated = "\n      estimated total time spent: ";
constexpr const char* rate = " (%.2f GHz-days / day)";
constexpr const char* st_failed = "ERROR: selftest failed for M%u (%s)\n";
constexpr const char* st_no_factor = "  no factor found\n";
constexpr const char* st_expected = "  expected result: %08X %08X %08X\n";
constexpr const char* st_reported = "  reported result: %08X %08X %08X\n";
constexpr const char* st_passed = "selftest for M%u passed (%s)!\n";
}  // namespace msg

// Kernel choice rules; each gives its row when the bit range fits.
enum rule { K3, K4, K5, K6, K7, K9 };

bool rule_holds(rule r, int32_t b, int32_t m) {
  const int32_t range = m - b;
  switch (r) {
    case K9:
      return b >= 60 && m <= 73 && range == 1;
    case K4:
      return m <= 64;
    case K5:
      return b >= 63 && m <= 70 && range == 1;
    case K3:
      return b >= 61 && m <= 72;
    case K6:
      return b >= 64 && m <= 79;
    case K7:
      return b >= 64 && m <= 92 && range == 1;
  }
  return false;
}

int32_t rule_row(rule r) {
  switch (r) {
    case K3:
      return KERNEL_71;
    case K4:
      return KERNEL_63;
    case K5:
      return KERNEL_BARRETT72;
    case K6:
      return KERNEL_BARRETT79;
    case K7:
      return KERNEL_BARRETT92;
    case K9:
      return KERNEL_B15_75;
  }
  return KERNEL_AUTO;
}

bool launchable(int32_t kernel) {
  return (kernel >= 2 && kernel <= 9) || kernel == 11 || kernel == 12;
}

}  // namespace

int32_t choose_kernel(int32_t gpu_type, int32_t bit_min, int32_t bit_max) {
  static const rule vliw4[] = {K9, K4, K5, K3, K6, K7};
  static const rule vliw5[] = {K5, K9, K3, K6, K4, K7};
  static const rule gcn[] = {K9, K6, K5, K3, K4, K7};
  static const rule apu[] = {K5, K9, K6, K3, K4, K7};
  static const rule other[] = {K6, K5, K7, K9, K4, K3};
  const rule* order = other;
  switch (gpu_type) {
    case 1:
      order = vliw4;
      break;
    case 2:
      order = vliw5;
      break;
    case 3:
      order = gcn;
      break;
    case 5:
      order = apu;
      break;
    default:
      break;
  }
  for (int i = 0; i < 6; i++)
    if (rule_holds(order[i], bit_min, bit_max)) return rule_row(order[i]);
  return KERNEL_AUTO;
}

int class_is_live(uint32_t exp, uint64_t k) {
  // Each test: the whole class would be divisible by 3, 5, 11 or 7, or be 3 or 5 mod 8.
  if ((2 * (exp % 3) * (k % 3)) % 3 == 2) return 0;
  if ((2 * (exp % 5) * (k % 5)) % 5 == 4) return 0;
  const uint64_t m8 = (2 * (exp % 8) * k) % 8;
  if (m8 == 2 || m8 == 4) return 0;
  if ((2 * (exp % 11) * (k % 11)) % 11 == 10) return 0;
  if ((2 * (exp % 7) * (k % 7)) % 7 == 6) return 0;
  return 1;
}

double tf_ghz_days(uint32_t exp, int32_t bit_min, int32_t bit_max) {
  // The power of two is an integer, so ranges below 2^47 count as no work.
  const uint64_t p47 = bit_min >= 47 && bit_min - 47 < 64 ? uint64_t{1} << (bit_min - 47) : 0;
  return 0.016968 * 1680 * static_cast<double>(p47) * (std::ldexp(1.0, bit_max - bit_min) - 1) / exp;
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

void expected_factor_words(int32_t kernel, uint32_t exp, uint64_t k, uint32_t words[3]) {
  const unsigned __int128 f = static_cast<unsigned __int128>(k) * exp * 2 + 1;
  const uint32_t hi = static_cast<uint32_t>(f >> 64);
  const uint32_t mid = static_cast<uint32_t>(f >> 32);
  const uint32_t lo = static_cast<uint32_t>(f);
  if (kernel == 3 || kernel == 4 || kernel == 5) {
    words[0] = (hi << 16) + (mid >> 16);
    words[1] = ((mid << 8) + (lo >> 24)) & 0xFFFFFFu;
    words[2] = lo & 0xFFFFFFu;
  } else if (kernel == 8 || kernel == 9) {
    words[0] = (hi << 4) + (mid >> 28);
    words[1] = ((mid << 2) + (lo >> 30)) & 0x3FFFFFFFu;
    words[2] = lo & 0x3FFFFFFFu;
  } else {
    words[0] = hi;
    words[1] = mid;
    words[2] = lo;
  }
}

// Self-test: the device must report the expected factor exactly once.
int selftest_compare(const run_state& rs, uint32_t exp, uint64_t k, int32_t kernel, uint32_t reported) {
  const char* name = kernel_table[kernel].name;
  if (reported == 0) {
    std::printf(msg::st_failed, exp, name);
    std::printf("%s", msg::st_no_factor);
    return 1;
  }
  uint32_t want[3];
  expected_factor_words(kernel, exp, k, want);
  const uint32_t shown = reported < 10 ? reported : 10;
  int matches = 0;
  for (uint32_t i = 0; i < shown; i++) {
    const uint32_t* w = rs.h_RES + 1 + 3 * i;
    if (w[0] == want[0] && w[1] == want[1] && w[2] == want[2]) matches++;
  }
  if (matches == 1) {
    if (rs.mode != MODE_SELFTEST_SIMPLE) std::printf(msg::st_passed, exp, name);
    return 0;
  }
  std::printf(msg::st_failed, exp, name);
  std::printf(msg::st_expected, want[0], want[1], want[2]);
  for (uint32_t i = 0; i < shown; i++) {
    const uint32_t* w = rs.h_RES + 1 + 3 * i;
    std::printf(msg::st_reported, w[0], w[1], w[2]);
  }
  return 2;
}

int tf(run_state& rs, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t st_class, uint64_t st_k, int32_t kernel) {
  const bool quiet = rs.mode == MODE_SELFTEST_SIMPLE;
  const bool normal = rs.mode == MODE_NORMAL;

  const double ghz_days = tf_ghz_days(exp, bit_min, bit_max);
  if (!quiet) std::printf(msg::start, exp, bit_min, bit_max, ghz_days);

  timer_record timer;
  timer_init(&timer);
  time_t last_checkpoint = std::time(nullptr);
  rs.classes_done = 0;

  uint64_t k_min = calculate_k(bit_min, exp);
  uint64_t k_max = calculate_k(bit_max, exp);

  if (rs.mode > 0) {
    // Self-test: only the window-aligned block around k and one on each side.
    const uint64_t window = rs.mode == MODE_SELFTEST_SIMPLE ? 20000000000ULL : 100000000000ULL;
    if (k_max - k_min > 3 * window) {
      const uint64_t t = st_k - (st_k % window) - window;
      if (t > k_min) k_min = t;
      const uint64_t t2 = t + 3 * window;
      if (t2 < k_max || k_max < k_min) k_max = t2;
    }
  }
  k_min = k_min / NUM_CLASSES * NUM_CLASSES;
  if (!quiet) std::printf(msg::k_range, static_cast<unsigned long long>(k_min), static_cast<unsigned long long>(k_max));

  if (kernel == KERNEL_AUTO) {
    kernel = choose_kernel(rs.gpu_type, bit_min, bit_max);
    if (kernel == KERNEL_AUTO) {
      std::printf(msg::no_kernel, bit_min, bit_max);
      return TF_FATAL;
    }
  }
  // A row outside the table has no name to print.
  if (kernel < 0 || kernel >= KERNEL_ROWS) {
    std::printf(msg::unknown_kernel, kernel);
    return TF_FATAL;
  }
  const char* kernel_name = kernel_table[kernel].name;
  if (!quiet) std::printf(msg::using_kernel, kernel_name);

  int32_t first_class = 0;
  int32_t last_class = NUM_CLASSES - 1;
  int32_t factors_found = 0;
  uint32_t restart_count = 0;
  if (rs.mode != MODE_NORMAL) {
    first_class = last_class = st_class % NUM_CLASSES;
  } else if (rs.checkpoints != 0) {
    int32_t done_class = 0, stored_factors = 0;
    if (checkpoint_read(exp, bit_min, bit_max, &done_class, &stored_factors) == 1) {
      std::printf("%s", msg::ckp_found);
      std::printf(msg::ckp_last_class, done_class);
      std::printf(msg::ckp_factors, stored_factors, stored_factors == 1 ? "" : "s");
      factors_found = stored_factors;
      first_class = done_class + 1;
      for (int32_t c = 0; c <= done_class; c++)
        if (class_is_live(exp, k_min + static_cast<uint64_t>(c))) rs.classes_done++;
      restart_count = rs.classes_done;
    }
  }

  int checkpoint_countdown = rs.checkpoints;
  int add_file_pending = 0;
  time_t add_file_seen = 0;
  int processed = 0;
  // Last class whose pass finished; kept so a failed summary write can leave
  // a checkpoint that covers exactly the work done.
  int32_t finished_class = first_class - 1;
  // Last class passed to tf_class in this call, and the last one checkpointed.
  int32_t last_passed = -1, last_written = -1;
  bool class_ran = false;

  for (int32_t c = first_class; c <= last_class; c++) {
    const uint64_t k_class = k_min + static_cast<uint64_t>(c);
    if (!class_is_live(exp, k_class)) {
      finished_class = c;
      continue;
    }
    if (rs.quit != 0) {
      if (rs.print_mode == 1) std::printf("\n");
      // The interrupt may have come after the last class's checkpoint rule
      // ran; its classes must not be lost.
      if (normal && rs.checkpoints != 0 && last_passed >= 0 && last_written != last_passed)
        checkpoint_write(exp, bit_min, bit_max, last_passed, factors_found);
      return TF_INTERRUPTED;
    }

    if (rs.sieve_on_gpu == 1) {
      // The device sieve runs beside the host sieve; the pass takes the host
      // sieve's candidates, so the class is prepared for it as usual.
      uint64_t k_copy = k_class;
      gpu_sieve_init(exp, k_copy);
      gpu_sieve_run(k_copy);
    }
    sieve_init_class(rs.sieve_primes_upper_limit, exp, k_class);

    if (!quiet && (processed == 0 || (rs.print_mode == 0 && processed % 20 == 0)))
      std::printf("%s\n", rs.progress_header);
    processed++;

    rs.classes_done++;
    progress_set_classes_done(rs);

    if (!launchable(kernel)) {
      std::printf(msg::unknown_kernel, kernel);
      return TF_FATAL;
    }
    const int found = tf_class(rs, kernel, exp, bit_min, bit_max, k_class, k_max);
    if (found == TF_FATAL) {
      std::printf("%s", msg::class_failed);
      return TF_FATAL;
    }
    if (found == TF_INTERRUPTED) {
      // An interrupt ended the wait for the results file: this class is not done.
      if (normal && rs.checkpoints != 0 && last_passed >= 0 && last_written != last_passed)
        checkpoint_write(exp, bit_min, bit_max, last_passed, factors_found);
      return TF_INTERRUPTED;
    }
    factors_found += found;
    finished_class = c;
    last_passed = c;
    class_ran = true;

    if (normal) {
      const time_t now = std::time(nullptr);
      if (!add_file_pending) {
        add_file_pending = add_file_exists(rs.workfile);
        add_file_seen = now;
      } else if (now > add_file_seen + 300) {
        process_add_file(rs.workfile);
        add_file_pending = 0;
      }

      if (rs.checkpoints != 0) {
        bool write = rs.quit != 0;
        if (rs.checkpoints > 1) {
          if (--checkpoint_countdown == 0) write = true;
        } else if (now - last_checkpoint > rs.checkpoint_delay) {
          write = true;
        }
        if (write) {
          checkpoint_write(exp, bit_min, bit_max, c, factors_found);
          last_written = c;
          checkpoint_countdown = rs.checkpoints;
          last_checkpoint = now;
        }
      }

      if (rs.stop_after_factor >= 2 && factors_found > 0) {
        std::fflush(nullptr);
        break;
      }
    }
    std::fflush(nullptr);
  }

  // In compact mode report_summary ends the overwritten progress line first.
  int result = 0;
  if (!quiet) {
    const int written = report_summary(rs, factors_found, exp, bit_min, bit_max, kernel_name);
    if (written != RECORD_WRITTEN) {
      // The record is not safe yet: keep (or leave) a checkpoint of the work
      // done so a rerun writes the record without repeating the classes.
      if (normal && rs.checkpoints != 0 && finished_class >= 0)
        checkpoint_write(exp, bit_min, bit_max, finished_class, factors_found);
      return written == RECORD_INTERRUPTED ? TF_INTERRUPTED : TF_FATAL;
    }
  }
  if (normal) {
    result = factors_found;
    if (rs.checkpoints != 0) checkpoint_delete(exp);
  } else {
    // A self-test whose class did not run has nothing reported.
    result = selftest_compare(rs, exp, st_k, kernel, class_ran ? rs.h_RES[0] : 0);
  }
  if (quiet) return result;

  uint64_t ms = timer_diff(&timer) / 1000;
  std::printf("%s%s", restart_count == 0 ? msg::total_time : msg::since_restart, tf_duration_text(ms).c_str());
  // A resumed run that processed no class has nothing to extrapolate from:
  // the elapsed time stands alone.
  if (restart_count != 0 && rs.classes_done > restart_count) {
    ms = static_cast<uint64_t>(rs.classes_done) * ms / (rs.classes_done - restart_count);
    std::printf("%s%s", msg::estimated, tf_duration_text(ms).c_str());
  }
  if (normal) std::printf(msg::rate, ghz_days * 86400000.0 / static_cast<double>(ms));
  std::printf("\n\n");
  return result;
}
