// Work file: reading assignments and rewriting them.
#include "files/work_file.hpp"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/add_file.hpp"
#include "files/lock_file.hpp"

namespace {

const char* const msg_ignoring_line = "WARNING: ignoring line %d in \"%s\"! Reason: ";
const char* const reason_text[] = {
    "", "line is too long\n", "doesn't begin with Factor=\n", "invalid format\n", "invalid data\n",
};
const char* const msg_exp_small = "WARNING: exponents < 1000000 are not supported!\n";
const char* const msg_not_prime = "WARNING: exponent is not prime!\n";
const char* const msg_bit_min_small = "WARNING: bit_min < 1 doesn't make sense!\n";
const char* const msg_bit_min_big = "WARNING: bit_min > 94 is not supported!\n";
const char* const msg_bit_order = "WARNING: bit_min >= bit_max doesn't make sense!\n";
const char* const msg_bit_max_big = "WARNING: bit_max > 95 is not supported!\n";
const char* const msg_k_max_big = "WARNING: k_max > 2^63.9 is not supported!\n";
const char* const msg_ignoring_tf = "         Ignoring TF M%u from 2^%d to 2^%d!\n";

const char* const temp_name = "__worktodo__.tmp";
const char* const values_format = "%u,%d,%d";

bool is_prime(uint32_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  for (uint64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

int classify_assignment_line(const char* line, size_t len, uint32_t* exp, int32_t* bit_min, int32_t* bit_max,
                             size_t* values_at) {
  if (len >= work_line_limit) return LINE_TOO_LONG;
  if (len < 7 || strncasecmp(line, "Factor=", 7) != 0) return LINE_NOT_FACTOR;
  int commas = 0;
  size_t first_comma = 0;
  for (size_t i = 0; i < len; i++) {
    if (line[i] == ',') {
      if (commas == 0) first_comma = i;
      commas++;
    }
  }
  if (commas != 2 && commas != 3) return LINE_INVALID_FORMAT;
  size_t at = commas == 2 ? 7 : first_comma + 1;

  // The numbers are read leniently; the canonical comparison below decides. The
  // copy is NUL-terminated so that strtoul never reads past the line.
  char text[work_line_limit + 1];
  memcpy(text, line, len);
  text[len] = '\0';
  unsigned long v[3];
  const char* p = text + at;
  for (int n = 0; n < 3; n++) {
    char* end;
    v[n] = strtoul(p, &end, 10);
    if (end == p) return LINE_INVALID_FORMAT;
    if (n < 2) {
      if (*end != ',') return LINE_INVALID_FORMAT;
      p = end + 1;
    }
  }
  uint32_t e = static_cast<uint32_t>(v[0]);
  int32_t lo = static_cast<int32_t>(static_cast<uint32_t>(v[1]));
  int32_t hi = static_cast<int32_t>(static_cast<uint32_t>(v[2]));
  char canon[40];
  int n = snprintf(canon, sizeof canon, values_format, e, lo, hi);
  if (n < 0 || static_cast<size_t>(n) != len - at || memcmp(canon, line + at, len - at) != 0) return LINE_INVALID_DATA;
  *exp = e;
  *bit_min = lo;
  *bit_max = hi;
  if (values_at) *values_at = at;
  return LINE_ASSIGNMENT;
}

bool read_work_line(FILE* f, work_line* line) {
  line->len = 0;
  line->too_long = false;
  line->had_line_end = false;
  bool any = false;
  for (;;) {
    if (line->len == work_line_limit) {
      line->too_long = true;
      break;
    }
    int c = getc(f);
    if (c == EOF) break;
    any = true;
    if (c == '\n') {
      line->had_line_end = true;
      break;
    }
    if (c == '\r') {
      int d = getc(f);
      if (d == '\n') {
        line->had_line_end = true;
        break;
      }
      if (d != EOF) ungetc(d, f);
    }
    line->text[line->len++] = static_cast<char>(c);
  }
  line->text[line->len] = '\0';
  return any;
}

// Reads through the line end of an over-long line; with out set, copies the
// bytes there and ends them with a line feed.
static bool pass_rest_of_line(FILE* in, FILE* out) {
  for (;;) {
    int c = getc(in);
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      int d = getc(in);
      if (d == '\n') break;
      if (d != EOF) ungetc(d, in);
    }
    if (out && putc(c, out) == EOF) return false;
  }
  return out == nullptr || putc('\n', out) != EOF;
}

void skip_rest_of_line(FILE* f) {
  pass_rest_of_line(f, nullptr);
}
bool copy_rest_of_line(FILE* in, FILE* out) {
  return pass_rest_of_line(in, out);
}

int valid_assignment(uint32_t exp, int32_t bit_min, int32_t bit_max) {
  const char* why = nullptr;
  if (exp < 1000000)
    why = msg_exp_small;
  else if (!is_prime(exp))
    why = msg_not_prime;
  else if (bit_min < 1)
    why = msg_bit_min_small;
  else if (bit_min > 94)
    why = msg_bit_min_big;
  else if (bit_min >= bit_max)
    why = msg_bit_order;
  else if (bit_max > 95)
    why = msg_bit_max_big;
  else if (static_cast<double>(bit_max - 1) - std::log(static_cast<double>(exp)) / std::log(2.0) >
           static_cast<double>(63.9f))
    why = msg_k_max_big;
  if (why == nullptr) return 1;
  printf("%s", why);
  printf(msg_ignoring_tf, exp, bit_min, bit_max);
  return 0;
}

int get_next_assignment(const char* workfile, uint32_t* exp, int32_t* bit_min, int32_t* bit_max) {
  process_add_file(workfile);
  FILE* f = fopen_and_lock(workfile, "r");
  if (f == nullptr) return 1;
  work_line line;
  int line_no = 0;
  while (read_work_line(f, &line)) {
    line_no++;
    if (line.too_long) skip_rest_of_line(f);
    uint32_t e;
    int32_t lo, hi;
    int kind = line.too_long ? LINE_TOO_LONG : classify_assignment_line(line.text, line.len, &e, &lo, &hi, nullptr);
    if (kind != LINE_ASSIGNMENT) {
      printf(msg_ignoring_line, line_no, workfile);
      printf("%s", reason_text[kind]);
      continue;
    }
    if (valid_assignment(e, lo, hi)) {
      unlock_and_fclose(f);
      *exp = e;
      *bit_min = lo;
      *bit_max = hi;
      return 0;
    }
  }
  unlock_and_fclose(f);
  return 2;
}

int clear_assignment(const char* workfile, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t new_bit_min) {
  FILE* in = fopen_and_lock(workfile, "r");
  if (in == nullptr) return 3;
  FILE* out = fopen_and_lock(temp_name, "w");
  if (out == nullptr) {
    unlock_and_fclose(in);
    return 4;
  }
  char target[40];
  snprintf(target, sizeof target, values_format, exp, bit_min, bit_max);
  size_t target_len = strlen(target);
  int result = 5;
  bool ok = true;

  work_line line;
  while (ok && read_work_line(in, &line)) {
    if (line.too_long) {
      ok = fwrite(line.text, 1, line.len, out) == line.len && copy_rest_of_line(in, out);
      continue;
    }
    if (line.len + (line.had_line_end ? 1 : 0) <= 2) continue;  // blank and one-character lines vanish
    uint32_t e;
    int32_t lo, hi;
    size_t at = 0;
    if (classify_assignment_line(line.text, line.len, &e, &lo, &hi, &at) == LINE_ASSIGNMENT &&
        line.len - at == target_len && memcmp(line.text + at, target, target_len) == 0) {
      result = 0;
      // The prefix stays as found: letter case of "Factor=" and the identifier.
      if (new_bit_min > 0) {
        ok = fwrite(line.text, 1, at, out) == at && fprintf(out, values_format, exp, new_bit_min, bit_max) > 0 &&
             fputc('\n', out) != EOF;
      }
      continue;
    }
    ok = fwrite(line.text, 1, line.len, out) == line.len && fputc('\n', out) != EOF;
  }

  // The new file replaces the old one only once it is complete on disk; the
  // rename happens while both locks are held, so no other writer slips in between.
  bool read_failed = ferror(in) != 0;
  if (ok && (read_failed || flush_and_sync(out) != 0)) ok = false;
  if (!ok) {
    remove(temp_name);
    unlock_and_fclose(out);
    unlock_and_fclose(in);
    return read_failed ? 3 : 4;
  }
  int renamed = rename(temp_name, workfile);
  unlock_and_fclose(out);
  unlock_and_fclose(in);
  if (renamed != 0) return 6;
  return result;
}
