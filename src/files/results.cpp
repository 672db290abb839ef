// Records in the results file and factor decimal text.
#include "files/results.hpp"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "files/file_io.hpp"
#include "files/json_results.hpp"
#include "files/lock_file.hpp"

namespace {

// The number's name (%s) is the form's record name: "M66362159", "(2^1000003+1)/3".
const char* const msg_result_screen = "Result[%02d]: %s has a factor: %s\n";
const char* const msg_time_stamp = "[%s]\n";
// There is no line end here, so the record that follows stands on the same line as the prefix.
const char* const msg_uid = "UID: %s/%s, ";
const char* const msg_factor_record = "%s has a factor: %s [TF:%d:%d%s:%s %s]\n";
const char* const msg_additional = "%s: %d additional factors not shown\n";
// This format and msg_found are used through one variable with the same arguments, so their
// conversions must stay alike in order and type.
const char* const msg_found_partial = "found %d factor%s for %s from 2^%2d to 2^%2d (partially tested) [%s %s_%d]\n";
const char* const msg_found = "found %d factor%s for %s from 2^%2d to 2^%2d [%s %s_%d]\n";
const char* const msg_no_factor = "no factor for %s from 2^%d to 2^%d [%s %s_%d]\n";
// The factor collections' line: exponent, factor.
const char* const msg_factor_list = "%" PRIu64 ",%s\n";
const char* const msg_factors_not_kept = "WARNING, could not write \"%s\"\n";
const char* const msg_factors_unused = "WARNING: ignoring \"%s\", it does not match the checkpoint\n";
const char* const msg_summary_not_written = "ERROR: cannot write the result of %s from 2^%d to 2^%d to \"%s\"\n";

// Divides the three-limb value by 10 in place, returning the remainder.
template <int L>
uint32_t div10(uint64_t w[3]) {
  // Long division from the top limb w[0] down, in base 2^L. The remainder is at most 9, so the
  // shifted sum fits easily into 64 bits. With L = 24, {0, 1, 4} stands for 16777220: the middle
  // limb leaves remainder 1, the last one divides 16777216 + 4, and the result is {0, 0, 1677722}
  // with remainder 0.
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
  // A value of zero never enters the loop above, so its single digit is added here.
  if (n == 0) digits[n++] = '0';
  for (int i = 0; i < n; i++) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// The result holds at most 1023 characters; longer text is cut, and a formatting error gives an
// empty string. Text of open length, such as a list of factors, has to be appended outside this
// call.
std::string format_text(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(text);
}

// The optional time stamp line and user prefix of a record.
std::string record_head(const run_state& rs) {
  std::string head;
  if (rs.cfg->time_stamp_in_results == 1) {
    time_t now = time(nullptr);
    char text[32];
    struct tm local;
    // After a failed strftime the buffer's content is undefined, so it is emptied; the record then
    // begins with "[]" and is still written.
    if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
      text[0] = '\0';
    head += format_text(msg_time_stamp, text);
  }
  if (!rs.cfg->computerid.empty() && !rs.cfg->v5userid.empty())
    head += format_text(msg_uid, rs.cfg->v5userid.c_str(), rs.cfg->computerid.c_str());
  return head;
}

}  // namespace

// Returns done only when the text was written, synced and closed without error. Interrupted means
// that the wait for the lock was ended and nothing was written; after failed, part of the text may
// already be in the file.
outcome append_record(lock_table& locks, const char* path, const std::string& text) {
  FILE* f = locks.open(path, "a");
  if (f == nullptr) return locks.wait_interrupted() ? outcome::interrupted : outcome::failed;
  bool ok = io_write(f, text.data(), text.size());
  if (!ok) io_report(IO_WRITE, path);
  if (ok && flush_and_sync(f, path) != 0) ok = false;
  // The close must run after a failed write too, because it also removes the lock file that others
  // wait for.
  if (locks.close(f) != 0) ok = false;
  return ok ? outcome::done : outcome::failed;
}

// out needs room for the digits and a terminator. Three 24-bit limbs, w1 the highest, reach 22
// digits, three 30-bit limbs 28 and three 32-bit limbs 29, so the limits passed here and below cut
// nothing off.
void factor_to_decimal24(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<24>(w1, w2, w3, 24, out);
}
void factor_to_decimal30(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<30>(w1, w2, w3, 29, out);
}
void factor_to_decimal32(uint32_t w1, uint32_t w2, uint32_t w3, char* out) {
  to_decimal<32>(w1, w2, w3, 29, out);
}

// Forms are compared by address, so form must be the very object wagstaff_form() returns; a copy
// would get the empty name, which means no collection. The empty string is static because a
// reference to it is returned.
const std::string& factor_list_file(const settings& cfg, const number_form& form) {
  static const std::string none;
  return &form == &wagstaff_form() ? cfg.wagstaff_factor_file : none;
}

outcome range_records::report_factor(int i, const range& range, const char* factor_text) {
  const run_state& rs = rs_;
  const std::string number = record_number(*range.form, range.exponent);
  if (!quiet_) {
    if (rs.cfg->print_mode == 1 && i == 0) printf("\n");
    printf(msg_result_screen, i, number.c_str(), factor_text);
  }
  // Without write_ the factor is not remembered either, so factors_ holds only texts meant for the
  // records. quiet_ silences just the screen here, and the record is still written.
  if (!write_) return outcome::done;
  factors_.emplace_back(factor_text);
  // "*": the range will not be searched to its end.
  const char* marker =
      (rs.cfg->stop_after_factor == 2 && rs.classes_done < static_cast<uint32_t>(LIVE_CLASSES)) ? "*" : "";
  // The marker stands directly behind the upper bit level: a search from 70 to 71 that stops early
  // is recorded as "TF:70:71*".
  outcome r = append_record(*rs.locks, rs.cfg->resultsfile.c_str(),
                            record_head(rs) + format_text(msg_factor_record, number.c_str(), factor_text, range.bit_min,
                                                          range.bit_max, marker, KORVIX_VERSION, range.label));
  // The collection's line follows the record: a failure stops the pass like a
  // failed record, and the rerun may repeat the record but loses neither.
  const std::string& list = factor_list_file(*rs.cfg, *range.form);
  if (r == outcome::done && !list.empty())
    r = append_record(*rs.locks, list.c_str(), format_text(msg_factor_list, range.exponent, factor_text));
  return r;
}

outcome range_records::report_additional_factors(const range& range, int count) {
  // The first ten factors count as shown, so a count of 13 reports 3 more. Unlike in
  // report_factor, quiet_ suppresses the line in the results file as well.
  if (count < 10 || quiet_) return outcome::done;
  const std::string number = record_number(*range.form, range.exponent);
  printf(msg_additional, number.c_str(), count - 10);
  if (!write_) return outcome::done;
  return append_record(*rs_.locks, rs_.cfg->resultsfile.c_str(),
                       format_text(msg_additional, number.c_str(), count - 10));
}

namespace {

struct range_factor_names {
  // current holds at most 47 characters, and ".write" adds 6 and the terminator 1, so 56 places
  // always fit the second name.
  char current[48], write[56];
  range_factor_names(const number_form& form, uint64_t exp) {
    snprintf(current, sizeof current, "%s.ckp.factors", number_name(form, exp).c_str());
    snprintf(write, sizeof write, "%s.write", current);
  }
};

// Begins with the form's tag as the checkpoint does.
const char* const range_factors_head = "%s%" PRIu64 " %d %d %d %d\n";

// 29 digits are the most a value below 2^96 can have. An empty line is refused too.
bool all_digits(const char* s, size_t len) {
  if (len == 0 || len > 29) return false;
  for (size_t i = 0; i < len; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// The list is written whole under the ".write" name and then renamed over the current one, so a
// crash leaves either the old list or the new one. The head names the range, the class and the
// count, which ties the list to one checkpoint. A failure is only a warning: the pass goes on, and
// a list left from before has a head that restore_factors compares with the checkpoint.
void range_records::save_factors(const range& range, int32_t last_class, int32_t count) const {
  range_factor_names names(*range.form, range.exponent);
  std::string text = format_text(range_factors_head, range.form->checkpoint_tag, range.exponent, range.bit_min,
                                 range.bit_max, last_class, count);
  for (const std::string& factor : factors_) text += factor + "\n";
  FILE* f = io_fopen(names.write, "w");
  bool ok = f != nullptr;
  if (!ok) io_report(IO_OPEN, names.write);
  if (ok && !io_write(f, text.data(), text.size())) {
    io_report(IO_WRITE, names.write);
    ok = false;
  }
  if (f != nullptr) {
    // The data must be on disk before the rename; otherwise a crash could leave the current name
    // on an incomplete file.
    ok = ok && flush_and_sync(f, names.write) == 0;
    // The file is closed in any case, but a close error is reported only when no earlier step has
    // failed already.
    if (io_fclose(f) != 0 && ok) {
      io_report(IO_CLOSE, names.write);
      ok = false;
    }
  }
  if (ok && io_rename(names.write, names.current) == 0) return;
  if (ok) io_report(IO_RENAME, names.write);
  // When the open failed there may be no file to remove, so a missing one is not reported.
  if (io_remove(names.write) != 0) io_report_unless_missing(IO_REMOVE, names.write);
  printf(msg_factors_not_kept, names.current);
}

void range_records::restore_factors(const range& range, int32_t last_class, int32_t count) {
  range_factor_names names(*range.form, range.exponent);
  FILE* f = fopen(names.current, "r");
  if (f == nullptr) return;  // factors found before the restart stay in the text records only
  char head[80], expected[80];
  // Built with the format save_factors uses and compared whole, line end included, so a different
  // range, class or count rejects the list.
  snprintf(expected, sizeof expected, range_factors_head, range.form->checkpoint_tag, range.exponent, range.bit_min,
           range.bit_max, last_class, count);
  bool ok = fgets(head, sizeof head, f) != nullptr && strcmp(head, expected) == 0;
  std::vector<std::string> texts;
  char line[40];
  // A line of 29 digits with its line end and terminator needs 31 places. A longer line than the
  // buffer holds arrives without its line end and fails the check below, as does a last line that
  // was cut short. Fewer texts than count are accepted.
  while (ok && fgets(line, sizeof line, f) != nullptr) {
    const size_t len = strcspn(line, "\n");
    // Never more texts than factors counted, each a whole line of digits.
    ok = line[len] == '\n' && all_digits(line, len) && texts.size() < static_cast<size_t>(count);
    if (ok) texts.emplace_back(line, len);
  }
  fclose(f);
  if (!ok) {
    printf(msg_factors_unused, names.current);
    return;
  }
  // Reached only when the head and every line passed, so a rejected file leaves factors_ as it
  // was.
  factors_ = texts;
}

void delete_range_factors(const number_form& form, uint64_t exp) {
  range_factor_names names(form, exp);
  // A run that ended between writing and renaming leaves the ".write" file behind, so both names
  // are tried; either may be missing.
  for (const char* name : {names.current, names.write})
    if (io_remove(name) != 0) io_report_unless_missing(IO_REMOVE, name);
}

outcome range_records::report_summary(const range& a, int factors) {
  const run_state& rs = rs_;
  const uint64_t exp = a.exponent;
  const int32_t bit_min = a.bit_min, bit_max = a.bit_max;
  const char* kernel_name = a.label;
  // This return comes before any record is written and before factors_ is cleared.
  if (quiet_) return outcome::done;
  const std::string number_text = record_number(*a.form, exp);
  const char* number = number_text.c_str();
  if (rs.cfg->print_mode == 1) printf("\n");
  // A search stopped after a factor has done fewer classes than LIVE_CLASSES. This selects the
  // "partially tested" wording and becomes "rangecomplete" in the JSON line.
  const bool complete = rs.classes_done >= static_cast<uint32_t>(LIVE_CLASSES);
  const char* failed_file = nullptr;
  outcome failed = outcome::done;
  if (factors > 0) {
    const char* plural = factors > 1 ? "s" : "";
    const char* format = msg_found;
    if (write_) {
      if (!complete) format = msg_found_partial;
      failed = append_record(*rs.locks, rs.cfg->resultsfile.c_str(),
                             format_text(format, factors, plural, number, bit_min, bit_max, KORVIX_VERSION, kernel_name,
                                         rs.cfg->vector_size));
      if (failed != outcome::done) failed_file = rs.cfg->resultsfile.c_str();
    }
    // The screen line is printed even when the record failed, so the result can still be read
    // there.
    printf(format, factors, plural, number, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.cfg->vector_size);
  } else {
    if (write_) {
      failed = append_record(*rs.locks, rs.cfg->resultsfile.c_str(),
                             record_head(rs) + format_text(msg_no_factor, number, bit_min, bit_max, KORVIX_VERSION,
                                                           kernel_name, rs.cfg->vector_size));
      if (failed != outcome::done) failed_file = rs.cfg->resultsfile.c_str();
    }
    printf(msg_no_factor, number, bit_min, bit_max, KORVIX_VERSION, kernel_name, rs.cfg->vector_size);
  }

  // The JSON line comes only once the text record is safe, so that a rerun
  // after a failure repeats both rather than leaving one of them lost.
  if (write_ && failed_file == nullptr && !rs.cfg->jsonresultsfile.empty()) {
    // json_result_of fills in what the range knows; the lines below add the outcome of the run and
    // who ran it. User and computer are independent here, while the UID prefix of the text records
    // needs both.
    json_result r = json_result_of(a);
    r.when = time(nullptr);
    r.range_complete = complete;
    r.factor_count = factors;
    r.factors = factors_;
    r.version = KORVIX_VERSION;
    r.user = rs.cfg->v5userid.c_str();
    r.computer = rs.cfg->computerid.c_str();
    system_names(&r.os, &r.architecture);
    const std::string line = json_result_line(r) + "\n";
    failed = append_record(*rs.locks, rs.cfg->jsonresultsfile.c_str(), line);
    if (failed != outcome::done) failed_file = rs.cfg->jsonresultsfile.c_str();
  }
  // Cleared whether or not the records succeeded, so the next range does not list these factors as
  // its own.
  if (write_) factors_.clear();
  if (failed_file == nullptr) return outcome::done;
  // An interrupted lock wait wrote nothing and is no error.
  if (failed == outcome::interrupted) return outcome::interrupted;
  fprintf(stderr, msg_summary_not_written, number_name(*a.form, exp).c_str(), bit_min, bit_max, failed_file);
  return outcome::failed;
}
