// Records in the results file and factor decimal text.
#include "files/results.hpp"

#include <cstdio>
#include <ctime>

#include "files/lock_file.hpp"

namespace {

const char* const msg_result_screen = "Result[%02d]: M%u has a factor: %s\n";
const char* const msg_time_stamp = "[%s]\n";
const char* const msg_uid = "UID: %s/%s, ";
const char* const msg_factor_record = "M%u has a factor: %s [TF:%d:%d%s:%s %s]\n";
const char* const msg_additional = "M%u: %d additional factors not shown\n";
const char* const msg_found_partial = "found %d factor%s for M%u from 2^%2d to 2^%2d (partially tested) [%s %s_%d]\n";
const char* const msg_found = "found %d factor%s for M%u from 2^%2d to 2^%2d [%s %s_%d]\n";
const char* const msg_no_factor = "no factor for M%u from 2^%d to 2^%d [%s %s_%d]\n";

// Divides the three-limb value by 10 in place, returning the remainder.
template <int L>
uint32_t div10(uint64_t w[3]) {
  uint64_t r = 0;
  for (int i = 0; i < 3; i++) {
    uint64_t cur = (r << L) + w[i];
    w[i] = cur / 10;
    r = cur % 10;
  }
  return static_cast<uint32_t>(r);
}

template <int L>
void to_decimal(uint32_t w1, uint32_t w2, uint32_t w3, int limit, char* out) {
  uint64_t w[3] = {w1, w2, w3};
  char digits[32];
  int n = 0;
  while ((w[0] | w[1] | w[2]) != 0 && n < limit) digits[n++] = static_cast<char>('0' + div10<L>(w));
  if (n == 0) digits[n++] = '0';
  for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// The optional time stamp line and user prefix of a record.
void write_record_head(const run_state& rs, FILE* f) {
  if (rs.time_stamp_in_results == 1) {
    time_t now = time(nullptr);
    char text[32];
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
      text[0] = '\0';
    fprintf(f, msg_time_stamp, text);
  }
  if (rs.computerid[0] != '\0' && rs.v5userid[0] != '\0') fprintf(f, msg_uid, rs.v5userid, rs.computerid);
}

// Opens the results file, lets write() fill in the record, closes it; 1 when
// any step failed, so that no record is lost without the caller knowing.
template <typename Writer>
int append_record(const run_state& rs, Writer write) {
  FILE* f = fopen_and_lock(rs.resultsfile, "a");
  if (f == nullptr) return 1;
  write(f);
  // Synced, so that a work-file rewrite that follows never outlives the record.
  bool ok = ferror(f) == 0 && flush_and_sync(f) == 0;
  if (unlock_and_fclose(f) != 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

void factor_to_decimal24(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<24>(w1, w2, w3, 24, out);
}
void factor_to_decimal30(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<30>(w1, w2, w3, 29, out);
}
void factor_to_decimal32(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<32>(w1, w2, w3, 29, out);
}

int report_factor(run_state& rs, int i, uint32_t exp, int32_t bit_min, int32_t bit_max, const char* factor_text,
                  const char* kernel_name) {
  if (rs.mode != MODE_SELFTEST_SIMPLE) {
    if (rs.print_mode == 1 && i == 0) printf("\n");
    printf(msg_result_screen, i, exp, factor_text);
  }
  if (rs.mode != MODE_NORMAL) return 0;
  // "*": the range will not be searched to its end.
  const char* marker = (rs.stop_after_factor == 2 && rs.classes_done < static_cast<uint32_t>(LIVE_CLASSES)) ? "*" : "";
  return append_record(rs, [&](FILE* f) {
    write_record_head(rs, f);
    fprintf(f, msg_factor_record, exp, factor_text, bit_min, bit_max, marker, KORVIX_VERSION, kernel_name);
  });
}

int report_additional_factors(run_state& rs, uint32_t exp, int count) {
  if (count < 10 || rs.mode == MODE_SELFTEST_SIMPLE) return 0;
  printf(msg_additional, exp, count - 10);
  if (rs.mode != MODE_NORMAL) return 0;
  return append_record(rs, [&](FILE* f) { fprintf(f, msg_additional, exp, count - 10); });
}

int report_summary(run_state& rs, int factors, uint32_t exp, int32_t bit_min, int32_t bit_max,
                   const char* kernel_name) {
  if (rs.mode == MODE_SELFTEST_SIMPLE) return 0;
  if (rs.print_mode == 1) printf("\n");
  int failed = 0;
  if (factors > 0) {
    const char* plural = factors > 1 ? "s" : "";
    const char* format = msg_found;
    if (rs.mode == MODE_NORMAL) {
      if (rs.classes_done < static_cast<uint32_t>(LIVE_CLASSES)) format = msg_found_partial;
      failed = append_record(rs, [&](FILE* f) {
        fprintf(f, format, factors, plural, exp, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.vector_size);
      });
    }
    printf(format, factors, plural, exp, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.vector_size);
  } else {
    if (rs.mode == MODE_NORMAL) {
      failed = append_record(rs, [&](FILE* f) {
        write_record_head(rs, f);
        fprintf(f, msg_no_factor, exp, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.vector_size);
      });
    }
    printf(msg_no_factor, exp, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.vector_size);
  }
  return failed;
}
