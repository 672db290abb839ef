// Work file: reading assignments and rewriting them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "common/number_form.hpp"
#include "common/outcome.hpp"
#include "files/add_file.hpp"
#include "files/work_rewrite.hpp"

// What a read or an update of the work file came to: outcome::done, with
// `found` saying whether the read found an assignment (none left is no
// fault) or the update found the worked line; outcome::failed, reported where
// it was seen; outcome::interrupted when an interrupt ended a wait for a lock
// file (nothing was read or changed).
struct work_result {
  outcome status = outcome::done;
  bool found = false;
};

// 1 when the assignment (its number form, exponent and bit levels) can be
// worked; otherwise prints why (two warning lines, the second naming the
// number) and returns 0.
int valid_assignment(const assignment& a);
// The three numbers of an assignment given as texts (the command line's) read
// as the work file reads them into *a (whose number form names it): 1 with the
// exponent and bit levels set, or 0 after the same two warning lines naming
// why the texts are no assignment's numbers.
int valid_assignment_text(const char* exp_text, const char* min_text, const char* max_text, assignment* a);

// A work-file line is an `assignment` (common/number_form.hpp): besides its
// values it is known by its number form (the opening "Factor=" or
// "WagstaffFactor=", whatever its letter case), the form it was written in
// and its identifier (the text between the opening and the first comma of a
// three-comma line).

// The rejected lines a run has already reported, so that a line's warning is
// printed once per run rather than at every fetch. A line is known by its
// number and its text. Memory stays bounded: past `capacity` remembered lines,
// further rejected lines are not reported one by one (one warning says so).
class rejected_lines {
 public:
  static constexpr size_t capacity = 10000;
  enum outcome {
    report,       // not reported before: report it now
    skip,         // reported before, or not listed as the memory is full
    memory_full,  // the first line that finds the memory full: say that the rest go unreported
  };
  outcome note(int line_no, const char* text, size_t len);
  // An assignment the run found it cannot work, though its line is valid:
  // its line (and exact copies) are passed over from now on.
  void set_aside(const assignment& a);
  bool is_set_aside(const assignment& a) const;

 private:
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> set_aside_;
  bool full_reported_ = false;
};

// Gives the first valid assignment of the work file (after merging an add
// file with the run's merger `merges`, or one of the call's own when null).
// With `reported` given, warnings for rejected lines already reported
// in this run are left out, and the lines it has set aside are passed over.
// found: a valid assignment is in *a; a work file that cannot be opened is
// outcome::failed, said there (a missing one with a word on what to put in it).
work_result get_next_assignment(lock_table& locks, const char* workfile, assignment* a,
                                rejected_lines* reported = nullptr, add_file_merger* merges = nullptr);
// Whether any assignment line of the work file (the add file not merged, no
// line reported) has an exponent of 33 bits or more; false when it cannot be read.
bool work_file_has_wide_exponent(const char* workfile);
// Whether any assignment line of the work file (as above) is of the number form.
bool work_file_has_form(const char* workfile, const number_form& form);
// Rewrites the work file without the line of `a` (as the line is now, with
// a.bit_min) and its exact duplicates when new_bit_min <= 0, otherwise with
// those lines' bit_min set to new_bit_min. Lines of other identifiers or
// number forms stay. Not found, the line was edited away: the file is
// rewritten all the same. A file that cannot be opened, a temporary file that
// cannot be written and a failed rename are outcome::failed (reported).
work_result clear_assignment(lock_table& locks, const char* workfile, const assignment& a, int32_t new_bit_min);
inline work_result modify_assignment(lock_table& locks, const char* workfile, const assignment& a,
                                     int32_t new_bit_min) {
  return clear_assignment(locks, workfile, a, new_bit_min);
}

// Longest line, without its line end, that can hold an assignment is one less.
constexpr size_t work_line_limit = 100;

// One line of the work file; a carriage return before the line feed belongs to the line end.
struct work_line {
  char text[work_line_limit + 1];
  size_t len;         // characters kept in text (at most work_line_limit)
  bool too_long;      // work_line_limit characters read and the line goes on (rest not read yet)
  bool had_line_end;  // the line ended with a line feed, not the end of the file
  bool crlf;          // that line end was a carriage return and a line feed
};

// Reads the next line; false at the end of the file.
bool read_work_line(FILE* f, work_line* line);
// After a too_long line: reads its rest up to and including its line end.
void skip_rest_of_line(FILE* f);
// Same, copying the rest to out and ending it with the line end it had (at the
// end of the file a line feed, one more carriage return when the line's last
// byte, written_last if the rest is empty, is one); false on a write error.
bool copy_rest_of_line(FILE* in, FILE* out, char written_last = '\0');

enum : int {
  LINE_ASSIGNMENT = 0,
  LINE_TOO_LONG = 1,
  LINE_NOT_FACTOR = 2,
  LINE_INVALID_FORMAT = 3,
  LINE_INVALID_DATA = 4
};

// Classifies a line (without line end). On LINE_ASSIGNMENT sets *a to the
// line's assignment (number form, the three numbers, line form and
// identifier) and (when given) the offset of the values text; on
// LINE_INVALID_DATA (when given) why, a text ending in a line feed.
int classify_assignment_line(const char* line, size_t len, assignment* a, size_t* values_at = nullptr,
                             std::string* why = nullptr);

// The one reading of an assignment's three numbers, for the work file and the
// command line alike: empty when the texts are the plain decimal prints of an
// exponent (up to 2^64 - 1) and two signed 32-bit bit levels (values set),
// otherwise why not (a text ending in a line feed: a leading zero, a sign,
// white space, a number too large ...). The values go to a's exponent and bit
// levels.
std::string assignment_text_problem(const char* const text[3], const size_t len[3], assignment* a);
