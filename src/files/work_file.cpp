// Work file: reading assignments and rewriting them.
#include "files/work_file.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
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
#include "files/work_rewrite.hpp"

namespace {

bool work_file_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 || errno != ENOENT;
}

const char* const msg_ignoring_line = "WARNING: ignoring line %d in \"%s\"! Reason: ";
const char* const msg_cannot_open = "ERROR: get_next_assignment(): can't open \"%s\"\n";
const char* const msg_no_work_file =
    "No work file \"%s\": put assignments in it, one a line, like Factor=N/A,66362159,62,63\n";
const char* const msg_update_open = "ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n";
const char* const msg_update_temp =
    "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n";
const char* const msg_update_rename = "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n";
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

namespace {

const char* const number_name_in_reason[3] = {"the exponent", "bit_min", "bit_max"};

// Why one number's text is not the plain decimal print of a value of its
// kind (the exponent: 0 to 2^64 - 1; a bit level: a signed 32-bit number),
// or an empty text with *value set.
std::string number_text_problem(const char* s, size_t len, int which, __int128* value) {
  const std::string name = number_name_in_reason[which];
  for (size_t i = 0; i < len; i++)
    if (isspace(static_cast<unsigned char>(s[i]))) return "white space in " + name + "\n";
  if (len > 0 && s[0] == '+') return "plus sign in " + name + "\n";
  size_t i = 0;
  const bool negative = len > 0 && s[0] == '-';
  if (negative) {
    if (which == 0) return "minus sign in the exponent\n";
    i = 1;
  }
  size_t digits_end = i;
  while (digits_end < len && s[digits_end] >= '0' && s[digits_end] <= '9') digits_end++;
  if (digits_end == i) return reason_text[LINE_INVALID_DATA];
  if (digits_end < len) return "text after " + name + "\n";
  if (s[i] == '0' && digits_end - i > 1) return "leading zero in " + name + "\n";
  if (negative && s[i] == '0') return reason_text[LINE_INVALID_DATA];  // "-0"
  const __int128 limit = which == 0 ? static_cast<__int128>(~0ULL) : (negative ? 2147483648 : 2147483647);
  __int128 v = 0;
  for (size_t d = i; d < digits_end; d++) {
    v = v * 10 + (s[d] - '0');
    if (v > limit) return which == 0 ? "exponent above 2^64 - 1\n" : name + " out of range\n";
  }
  *value = negative ? -v : v;
  return "";
}

}  // namespace

std::string assignment_text_problem(const char* const text[3], const size_t len[3], assignment* a) {
  __int128 v[3];
  for (int n = 0; n < 3; n++) {
    std::string problem = number_text_problem(text[n], len[n], n, &v[n]);
    if (!problem.empty()) return problem;
  }
  a->exponent = static_cast<uint64_t>(v[0]);
  a->bit_min = static_cast<int32_t>(v[1]);
  a->bit_max = static_cast<int32_t>(v[2]);
  return "";
}

int classify_assignment_line(const char* line, size_t len, assignment* out, size_t* values_at, std::string* why) {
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

  // The numbers are read leniently for the format; their strict reading below
  // decides. The copy is NUL-terminated so that strtoull never reads past the line.
  char text[work_line_limit + 1];
  memcpy(text, line, len);
  text[len] = '\0';
  const char* p = text + at;
  for (int n = 0; n < 3; n++) {
    char* end;
    strtoull(p, &end, 10);
    if (end == p) return LINE_INVALID_FORMAT;
    if (n < 2) {
      if (*end != ',') return LINE_INVALID_FORMAT;
      p = end + 1;
    }
  }
  // Each number's own text, for the strict reading that decides.
  const char* field[3];
  size_t field_len[3];
  const char* q = line + at;
  const char* const line_end = line + len;
  for (int n = 0; n < 3; n++) {
    const char* comma = n < 2 ? static_cast<const char*>(memchr(q, ',', static_cast<size_t>(line_end - q))) : line_end;
    field[n] = q;
    field_len[n] = static_cast<size_t>(comma - q);
    q = comma + 1;
  }
  assignment read;
  read.form = form;
  std::string problem = assignment_text_problem(field, field_len, &read);
  if (!problem.empty()) {
    if (why) *why = std::move(problem);
    return LINE_INVALID_DATA;
  }
  // The values follow the opening directly, or the identifier and its comma.
  read.has_id = at > syntax_len;
  read.id.assign(line + syntax_len, read.has_id ? at - syntax_len - 1 : 0);
  if (values_at) *values_at = at;
  *out = std::move(read);
  return LINE_ASSIGNMENT;
}

bool read_work_line(FILE* f, work_line* line) {
  line->len = 0;
  line->too_long = false;
  line->had_line_end = false;
  line->crlf = false;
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
        line->crlf = true;
        break;
      }
      if (d != EOF) ungetc(d, f);
    }
    line->text[line->len++] = static_cast<char>(c);
  }
  line->text[line->len] = '\0';
  return any;
}

// The line end written after a line: the one it had, so that a rewrite
// keeps the bytes of every line it keeps. A last line without one gains a
// line feed; when its own text ends in a carriage return it needs one more,
// or reading it back would take that one for part of the line end.
static const char* line_end_of(bool had_line_end, bool crlf, char last) {
  if (had_line_end) return crlf ? "\r\n" : "\n";
  return last == '\r' ? "\r\n" : "\n";
}

// Reads through the line end of an over-long line; with out set, copies the
// bytes there and ends them with the line's line end. last is the byte written before.
static bool pass_rest_of_line(FILE* in, FILE* out, char last) {
  char piece[256];
  size_t n = 0;
  bool ok = true;
  bool had_line_end = false, crlf = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) break;
    if (c == '\n') {
      had_line_end = true;
      break;
    }
    if (c == '\r') {
      int d = getc(in);
      if (d == '\n') {
        had_line_end = crlf = true;
        break;
      }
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
  const char* end = line_end_of(had_line_end, crlf, last);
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
static std::string assignment_problem(const assignment& a) {
  const uint64_t exp = a.exponent;
  const int32_t bit_min = a.bit_min, bit_max = a.bit_max;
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

int valid_assignment(const assignment& a) {
  const std::string why = assignment_problem(a);
  if (why.empty()) return 1;
  printf("WARNING: %s", why.c_str());
  printf(msg_ignoring_tf, number_name(*a.form, a.exponent).c_str(), a.bit_min, a.bit_max);
  return 0;
}

int valid_assignment_text(const char* exp_text, const char* min_text, const char* max_text, assignment* a) {
  const char* const text[3] = {exp_text, min_text, max_text};
  const size_t len[3] = {strlen(exp_text), strlen(min_text), strlen(max_text)};
  const std::string why = assignment_text_problem(text, len, a);
  if (why.empty()) return 1;
  printf("WARNING: %s", why.c_str());
  printf("         Ignoring TF %s%s from 2^%s to 2^%s!\n", a->form->name_prefix, exp_text, min_text, max_text);
  return 0;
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

// The same assignment (as clear_assignment matches lines) gives the same key.
static std::string assignment_key(const assignment& a) {
  char values[64];
  snprintf(values, sizeof values, values_format, a.exponent, a.bit_min, a.bit_max);
  std::string key = a.form->assignment_syntax;
  if (a.has_id) key += a.id + ",";
  return key + values;
}

void rejected_lines::set_aside(const assignment& a) {
  set_aside_.insert(assignment_key(a));
}

bool rejected_lines::is_set_aside(const assignment& a) const {
  return set_aside_.count(assignment_key(a)) != 0;
}

work_result get_next_assignment(lock_table& locks, const char* workfile, assignment* a, rejected_lines* reported,
                                add_file_merger* merges) {
  add_file_merger own(locks);
  (merges != nullptr ? *merges : own).merge(workfile);
  if (locks.wait_interrupted()) return {outcome::interrupted};
  FILE* f = locks.open(workfile, "r");
  if (f == nullptr) {
    if (locks.wait_interrupted()) return {outcome::interrupted};
    // A file that is there but cannot be opened has had its error reported.
    printf(work_file_exists(workfile) ? msg_cannot_open : msg_no_work_file, workfile);
    return {outcome::failed};
  }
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
    assignment found;
    std::string data_problem;
    int kind =
        line.too_long ? LINE_TOO_LONG : classify_assignment_line(line.text, line.len, &found, nullptr, &data_problem);
    const std::string why = kind == LINE_INVALID_DATA ? data_problem
                            : kind != LINE_ASSIGNMENT ? reason_text[kind]
                                                      : assignment_problem(found);
    if (!why.empty()) {
      if (to_report()) {
        printf(msg_ignoring_line, line_no, workfile);
        printf("%s", why.c_str());
        if (kind == LINE_ASSIGNMENT)
          printf(msg_ignoring_tf, number_name(*found.form, found.exponent).c_str(), found.bit_min, found.bit_max);
      }
      continue;
    }
    if (reported != nullptr && reported->is_set_aside(found)) continue;
    locks.close(f);
    *a = std::move(found);
    return {outcome::done, true};
  }
  locks.close(f);
  return {outcome::done, false};
}

// Writes a line back with the line end of `line`, the line it was read as.
static bool write_line(FILE* out, const char* text, size_t len, const work_line& line) {
  char buffer[work_line_limit + 40 + 2];
  if (len > work_line_limit + 40) return false;
  memcpy(buffer, text, len);
  const char* end = line_end_of(line.had_line_end, line.crlf, len > 0 ? text[len - 1] : '\0');
  size_t n = len;
  for (; *end; end++) buffer[n++] = *end;
  return io_write(out, buffer, n);
}

work_result clear_assignment(lock_table& locks, const char* workfile, const assignment& a, int32_t new_bit_min) {
  FILE* in = locks.open(workfile, "r");
  if (in == nullptr) {
    if (locks.wait_interrupted()) return {outcome::interrupted};
    printf(msg_update_open, workfile);
    return {outcome::failed};
  }
  // The rewrite leaves a byte order mark out: the reader has no need of it.
  skip_byte_order_mark(in);
  FILE* out = open_work_rewrite(locks);
  if (out == nullptr) {
    bool interrupted = locks.wait_interrupted();
    locks.close(in);
    if (interrupted) return {outcome::interrupted};
    printf("%s", msg_update_temp);
    return {outcome::failed};
  }
  char target[64];
  snprintf(target, sizeof target, values_format, a.exponent, a.bit_min, a.bit_max);
  size_t target_len = strlen(target);
  bool line_found = false;
  bool ok = true;

  work_line line;
  while (ok && read_work_line(in, &line)) {
    if (line.too_long) {
      ok = io_write(out, line.text, line.len) && copy_rest_of_line(in, out, line.text[line.len - 1]);
      continue;
    }
    if (line.len + (line.had_line_end ? 1 : 0) <= 2) continue;  // blank and one-character lines vanish
    assignment read;
    size_t at = 0;
    const size_t syntax_len = syntax_length(*a.form);
    // The worked line and its exact duplicates: the same number form, values,
    // line form and identifier. A line of another number form, identifier
    // (or none) is other work.
    if (classify_assignment_line(line.text, line.len, &read, &at) == LINE_ASSIGNMENT && read.form == a.form &&
        line.len - at == target_len && memcmp(line.text + at, target, target_len) == 0 &&
        (at > syntax_len) == a.has_id &&
        (!a.has_id ||
         (at - syntax_len - 1 == a.id.size() && memcmp(line.text + syntax_len, a.id.data(), a.id.size()) == 0))) {
      line_found = true;
      // The prefix stays as found: letter case of "Factor=" and the identifier.
      if (new_bit_min > 0) {
        char rewritten[work_line_limit + 40];
        memcpy(rewritten, line.text, at);
        int n = snprintf(rewritten + at, sizeof rewritten - at, values_format, a.exponent, new_bit_min, a.bit_max);
        ok = n > 0 && write_line(out, rewritten, at + static_cast<size_t>(n), line);
      }
      continue;
    }
    ok = write_line(out, line.text, line.len, line);
  }
  if (!ok) io_report(IO_WRITE, work_temp_name);
  bool read_failed = ferror(in) != 0;
  if (ok && read_failed) {
    errno = EIO;
    io_report(IO_READ, workfile);
    ok = false;
  }
  bool rename_failed = false;
  const outcome finished = finish_work_rewrite(locks, out, workfile, ok, &rename_failed);
  locks.close(in);
  if (finished != outcome::done) {
    if (read_failed)
      printf(msg_update_open, workfile);
    else
      printf("%s", rename_failed ? msg_update_rename : msg_update_temp);
    return {outcome::failed};
  }
  return {outcome::done, line_found};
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
    assignment read;
    if (classify_assignment_line(line.text, line.len, &read) == LINE_ASSIGNMENT && test(*read.form, read.exponent))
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
