// Work file: reading assignments and rewriting them.
#include "files/work_file.hpp"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/prime64.hpp"
#include "files/add_file.hpp"
#include "files/file_io.hpp"
#include "files/lock_file.hpp"

namespace {

const char* const msg_ignoring_line = "WARNING: ignoring line %d in \"%s\"! Reason: ";
const char* const reason_text[] = {
    "", "line is too long\n", "doesn't begin with Factor=\n", "invalid format\n", "invalid data\n",
};
const char* const msg_unlisted =
    "WARNING: more than %zu lines of \"%s\" are ignored; further ones are ignored without a warning\n";
// Why an assignment cannot be worked: after "WARNING: " for an assignment of
// the command line, after the line's own warning for a work-file line.
// The bounds in them are those of assignment_bounds.
const char* const why_exp_small = "exponents < %" PRIu64 " are not supported!\n";
const char* const why_not_prime = "exponent is not prime!\n";
const char* const why_bit_min_small = "bit_min < %d doesn't make sense!\n";
const char* const why_bit_min_big = "bit_min > %d is not supported!\n";
const char* const why_bit_order = "bit_min >= bit_max doesn't make sense!\n";
const char* const why_bit_max_big = "bit_max > %d is not supported!\n";
const char* const why_k_max_big = "k_max > 2^%.1f is not supported!\n";
const char* const msg_ignoring_tf = "         Ignoring TF %s from 2^%d to 2^%d!\n";

// The number form whose opening ("Factor=", "WagstaffFactor=") begins the
// line, without regard to letter case; null when none does. No opening is
// the start of another, so at most one matches.
const number_form* line_form(const char* line, size_t len) {
  for (const number_form& form : number_forms) {
    const size_t n = strlen(form.assignment_syntax);
    if (len >= n && strncasecmp(line, form.assignment_syntax, n) == 0) return &form;
  }
  return nullptr;
}

size_t syntax_length(const number_form& form) {
  return strlen(form.assignment_syntax);
}

const char* const values_format = "%" PRIu64 ",%d,%d";

}  // namespace

const char* const work_temp_name = "__worktodo__.tmp";

int classify_assignment_line(const char* line, size_t len, uint64_t* exp, int32_t* bit_min, int32_t* bit_max,
                             size_t* values_at, const number_form** form_out) {
  if (len >= work_line_limit) return LINE_TOO_LONG;
  const number_form* form = line_form(line, len);
  if (form == nullptr) return LINE_NOT_FACTOR;
  const size_t syntax_len = syntax_length(*form);
  int commas = 0;
  size_t first_comma = 0;
  for (size_t i = 0; i < len; i++) {
    if (line[i] == ',') {
      if (commas == 0) first_comma = i;
      commas++;
    }
  }
  if (commas != 2 && commas != 3) return LINE_INVALID_FORMAT;
  size_t at = commas == 2 ? syntax_len : first_comma + 1;

  // The numbers are read leniently; the canonical comparison below decides. The
  // copy is NUL-terminated so that strtoul never reads past the line.
  char text[work_line_limit + 1];
  memcpy(text, line, len);
  text[len] = '\0';
  unsigned long long v[3];
  const char* p = text + at;
  for (int n = 0; n < 3; n++) {
    char* end;
    v[n] = strtoull(p, &end, 10);
    if (end == p) return LINE_INVALID_FORMAT;
    if (n < 2) {
      if (*end != ',') return LINE_INVALID_FORMAT;
      p = end + 1;
    }
  }
  const uint64_t e = v[0];
  int32_t lo = static_cast<int32_t>(static_cast<uint32_t>(v[1]));
  int32_t hi = static_cast<int32_t>(static_cast<uint32_t>(v[2]));
  char canon[64];
  int n = snprintf(canon, sizeof canon, values_format, e, lo, hi);
  if (n < 0 || static_cast<size_t>(n) != len - at || memcmp(canon, line + at, len - at) != 0) return LINE_INVALID_DATA;
  // An exponent the kernels cannot take is no number of this file.
  if (e > assignment_bounds.exponent_max) return LINE_INVALID_DATA;
  *exp = e;
  *bit_min = lo;
  *bit_max = hi;
  if (values_at) *values_at = at;
  if (form_out) *form_out = form;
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

// The line end written after a kept line: a line whose own text ends in a
// carriage return needs one more, or reading it back would take that one for
// part of the line end and the line would change with every rewrite.
static const char* line_end_after(char last) {
  return last == '\r' ? "\r\n" : "\n";
}

// Reads through the line end of an over-long line; with out set, copies the
// bytes there and ends them with a line end. last is the byte written before.
static bool pass_rest_of_line(FILE* in, FILE* out, char last) {
  char piece[256];
  size_t n = 0;
  bool ok = true;
  for (;;) {
    int c = getc(in);
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      int d = getc(in);
      if (d == '\n') break;
      if (d != EOF) ungetc(d, in);
    }
    if (out == nullptr) continue;
    if (n == sizeof piece) {
      ok = ok && io_write(out, piece, n);
      n = 0;
    }
    piece[n++] = static_cast<char>(c);
    last = static_cast<char>(c);
  }
  if (out == nullptr) return true;
  const char* end = line_end_after(last);
  if (n + 2 > sizeof piece) {
    ok = ok && io_write(out, piece, n);
    n = 0;
  }
  for (; *end; end++) piece[n++] = *end;
  return ok && io_write(out, piece, n);
}

void skip_rest_of_line(FILE* f) {
  pass_rest_of_line(f, nullptr, '\0');
}
bool copy_rest_of_line(FILE* in, FILE* out, char written_last) {
  return pass_rest_of_line(in, out, written_last);
}

// Why the assignment cannot be worked (the first check it fails), or an
// empty text when it can be.
static std::string assignment_problem(uint64_t exp, int32_t bit_min, int32_t bit_max) {
  const assignment_limits& l = assignment_bounds;
  char why[96] = "";
  if (exp < l.exponent_min)
    snprintf(why, sizeof why, why_exp_small, l.exponent_min);
  else if (!is_prime_u64(exp))
    snprintf(why, sizeof why, "%s", why_not_prime);
  else if (bit_min < l.bit_min_low)
    snprintf(why, sizeof why, why_bit_min_small, l.bit_min_low);
  else if (bit_min > l.bit_min_high)
    snprintf(why, sizeof why, why_bit_min_big, l.bit_min_high);
  else if (bit_min >= bit_max)
    snprintf(why, sizeof why, "%s", why_bit_order);
  else if (bit_max > l.bit_max_high)
    snprintf(why, sizeof why, why_bit_max_big, l.bit_max_high);
  else if (static_cast<double>(bit_max - 1) - std::log(static_cast<double>(exp)) / std::log(2.0) >
           static_cast<double>(l.k_max_log2))
    snprintf(why, sizeof why, why_k_max_big, static_cast<double>(l.k_max_log2));
  return why;
}

int valid_assignment(const number_form& form, uint64_t exp, int32_t bit_min, int32_t bit_max) {
  const std::string why = assignment_problem(exp, bit_min, bit_max);
  if (why.empty()) return 1;
  printf("WARNING: %s", why.c_str());
  printf(msg_ignoring_tf, number_name(form, exp).c_str(), bit_min, bit_max);
  return 0;
}

int valid_assignment(uint64_t exp, int32_t bit_min, int32_t bit_max) {
  return valid_assignment(mersenne_form(), exp, bit_min, bit_max);
}

rejected_lines::outcome rejected_lines::note(int line_no, const char* text, size_t len) {
  std::string key = std::to_string(line_no);
  key += ':';
  key.append(text, len);
  if (seen_.count(key) != 0) return skip;
  if (seen_.size() < capacity) {
    seen_.insert(std::move(key));
    return report;
  }
  if (full_reported_) return skip;
  full_reported_ = true;
  return memory_full;
}

bool skip_byte_order_mark(FILE* f) {
  unsigned char b[3];
  if (fread(b, 1, sizeof b, f) == sizeof b && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return true;
  fseek(f, 0, SEEK_SET);
  return false;
}

int get_next_assignment(const char* workfile, assignment* a, rejected_lines* reported) {
  process_add_file(workfile);
  if (lock_wait_interrupted()) return WORK_FILE_INTERRUPTED;
  FILE* f = fopen_and_lock(workfile, "r");
  if (f == nullptr) return lock_wait_interrupted() ? WORK_FILE_INTERRUPTED : 1;
  skip_byte_order_mark(f);
  work_line line;
  int line_no = 0;
  // Whether the rejection of the current line is to be printed.
  auto to_report = [&]() {
    if (reported == nullptr) return true;
    switch (reported->note(line_no, line.text, line.len)) {
      case rejected_lines::report:
        return true;
      case rejected_lines::memory_full:
        printf(msg_unlisted, rejected_lines::capacity, workfile);
        return false;
      default:
        return false;
    }
  };
  while (read_work_line(f, &line)) {
    line_no++;
    if (line.too_long) skip_rest_of_line(f);
    uint64_t e;
    int32_t lo, hi;
    size_t at = 0;
    const number_form* form = nullptr;
    int kind = line.too_long ? LINE_TOO_LONG : classify_assignment_line(line.text, line.len, &e, &lo, &hi, &at, &form);
    const std::string why = kind != LINE_ASSIGNMENT ? reason_text[kind] : assignment_problem(e, lo, hi);
    if (!why.empty()) {
      if (to_report()) {
        printf(msg_ignoring_line, line_no, workfile);
        printf("%s", why.c_str());
        if (kind == LINE_ASSIGNMENT) printf(msg_ignoring_tf, number_name(*form, e).c_str(), lo, hi);
      }
      continue;
    }
    unlock_and_fclose(f);
    a->form = form;
    a->exponent = e;
    a->bit_min = lo;
    a->bit_max = hi;
    // The values follow the opening directly, or the identifier and its comma.
    const size_t syntax_len = syntax_length(*form);
    a->has_id = at > syntax_len;
    a->id.assign(line.text + syntax_len, a->has_id ? at - syntax_len - 1 : 0);
    return 0;
  }
  unlock_and_fclose(f);
  return 2;
}

int get_next_assignment(const char* workfile, uint64_t* exp, int32_t* bit_min, int32_t* bit_max, char* id) {
  assignment a;
  int r = get_next_assignment(workfile, &a);
  if (r != 0) return r;
  *exp = a.exponent;
  *bit_min = a.bit_min;
  *bit_max = a.bit_max;
  if (id != nullptr) {
    memcpy(id, a.id.data(), a.id.size());
    id[a.id.size()] = '\0';
  }
  return 0;
}

// Writes a kept line back with its line end.
static bool write_line(FILE* out, const char* text, size_t len) {
  char buffer[work_line_limit + 2];
  memcpy(buffer, text, len);
  const char* end = line_end_after(len > 0 ? text[len - 1] : '\0');
  size_t n = len;
  for (; *end; end++) buffer[n++] = *end;
  return io_write(out, buffer, n);
}

FILE* open_work_rewrite() {
  return fopen_and_lock(work_temp_name, "w");
}

int finish_work_rewrite(FILE* out, const char* workfile, bool ok) {
  if (ok && flush_and_sync(out, work_temp_name) != 0) ok = false;
  // The rename happens while the locks are held, so no other writer slips in between.
  int result = 0;
  if (!ok) {
    result = 4;
  } else if (io_rename(work_temp_name, workfile) != 0) {
    io_report(IO_RENAME, work_temp_name);
    result = 6;
  }
  // The copy must not linger as if it were news.
  if (result != 0 && io_remove(work_temp_name) != 0) io_report(IO_REMOVE, work_temp_name);
  // Once renamed, a failed close of the copy changes nothing on disk.
  unlock_and_fclose(out);
  return result;
}

int clear_assignment(const char* workfile, const assignment& a, int32_t new_bit_min) {
  FILE* in = fopen_and_lock(workfile, "r");
  if (in == nullptr) return lock_wait_interrupted() ? WORK_FILE_INTERRUPTED : 3;
  // The rewrite leaves a byte order mark out: the reader has no need of it.
  skip_byte_order_mark(in);
  FILE* out = open_work_rewrite();
  if (out == nullptr) {
    bool interrupted = lock_wait_interrupted();
    unlock_and_fclose(in);
    return interrupted ? WORK_FILE_INTERRUPTED : 4;
  }
  char target[64];
  snprintf(target, sizeof target, values_format, a.exponent, a.bit_min, a.bit_max);
  size_t target_len = strlen(target);
  int result = 5;
  bool ok = true;

  work_line line;
  while (ok && read_work_line(in, &line)) {
    if (line.too_long) {
      ok = io_write(out, line.text, line.len) && copy_rest_of_line(in, out, line.text[line.len - 1]);
      continue;
    }
    if (line.len + (line.had_line_end ? 1 : 0) <= 2) continue;  // blank and one-character lines vanish
    uint64_t e;
    int32_t lo, hi;
    size_t at = 0;
    const number_form* form = nullptr;
    const size_t syntax_len = syntax_length(*a.form);
    // The worked line and its exact duplicates: the same number form, values,
    // line form and identifier. A line of another number form, identifier
    // (or none) is other work.
    if (classify_assignment_line(line.text, line.len, &e, &lo, &hi, &at, &form) == LINE_ASSIGNMENT && form == a.form &&
        line.len - at == target_len && memcmp(line.text + at, target, target_len) == 0 &&
        (at > syntax_len) == a.has_id &&
        (!a.has_id ||
         (at - syntax_len - 1 == a.id.size() && memcmp(line.text + syntax_len, a.id.data(), a.id.size()) == 0))) {
      result = 0;
      // The prefix stays as found: letter case of "Factor=" and the identifier.
      if (new_bit_min > 0) {
        char rewritten[work_line_limit + 40];
        memcpy(rewritten, line.text, at);
        int n = snprintf(rewritten + at, sizeof rewritten - at, values_format, a.exponent, new_bit_min, a.bit_max);
        ok = n > 0 && write_line(out, rewritten, at + static_cast<size_t>(n));
      }
      continue;
    }
    ok = write_line(out, line.text, line.len);
  }
  if (!ok) io_report(IO_WRITE, work_temp_name);
  bool read_failed = ferror(in) != 0;
  if (ok && read_failed) {
    errno = EIO;
    io_report(IO_READ, workfile);
    ok = false;
  }
  int finished = finish_work_rewrite(out, workfile, ok);
  unlock_and_fclose(in);
  if (finished != 0) return read_failed ? 3 : finished;
  return result;
}

// Whether any assignment line of the work file passes test; false when it cannot be read.
template <typename Test>
static bool work_file_has(const char* workfile, Test test) {
  FILE* f = std::fopen(workfile, "rb");
  if (!f) return false;
  skip_byte_order_mark(f);
  bool found = false;
  work_line line;
  while (!found && read_work_line(f, &line)) {
    if (line.too_long) {
      skip_rest_of_line(f);
      continue;
    }
    uint64_t exp = 0;
    int32_t bit_min = 0, bit_max = 0;
    const number_form* form = nullptr;
    if (classify_assignment_line(line.text, line.len, &exp, &bit_min, &bit_max, nullptr, &form) == LINE_ASSIGNMENT &&
        test(*form, exp))
      found = true;
  }
  std::fclose(f);
  return found;
}

bool work_file_has_wide_exponent(const char* workfile) {
  return work_file_has(workfile, [](const number_form&, uint64_t exp) { return exp >= (1ULL << 32); });
}

bool work_file_has_form(const char* workfile, const number_form& form) {
  return work_file_has(workfile, [&form](const number_form& f, uint64_t) { return &f == &form; });
}
