// Work file: reading assignments and rewriting them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Status of get_next_assignment and clear_assignment when an interrupt ended a
// wait for a lock file: nothing was read or changed.
constexpr int WORK_FILE_INTERRUPTED = 7;

int valid_assignment(uint32_t exp, int32_t bit_min, int32_t bit_max);
int get_next_assignment(const char* workfile, uint32_t* exp, int32_t* bit_min, int32_t* bit_max);
// new_bit_min <= 0 removes the line, otherwise rewrites it with that bit_min.
int clear_assignment(const char* workfile, uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t new_bit_min);
inline int modify_assignment(const char* workfile, uint32_t exp, int32_t bit_min, int32_t bit_max,
                             int32_t new_bit_min) {
  return clear_assignment(workfile, exp, bit_min, bit_max, new_bit_min);
}

// A rewrite of the work file goes through a temporary file that replaces it
// only once complete on disk. open_work_rewrite opens that file under its lock;
// finish_work_rewrite (with ok false when writing already failed) syncs it and
// renames it over workfile, or removes it and leaves workfile as it was.
// It closes out and returns 0, 4 (write or sync failed) or 6 (rename failed).
extern const char* const work_temp_name;
FILE* open_work_rewrite();
int finish_work_rewrite(FILE* out, const char* workfile, bool ok);

// Longest line, without its line end, that can hold an assignment is one less.
constexpr size_t work_line_limit = 100;

// One line of the work file; a carriage return before the line feed belongs to the line end.
struct work_line {
  char text[work_line_limit + 1];
  size_t len;         // characters kept in text (at most work_line_limit)
  bool too_long;      // work_line_limit characters read and the line goes on (rest not read yet)
  bool had_line_end;  // the line ended with a line feed, not the end of the file
};

// Reads the next line; false at the end of the file.
bool read_work_line(FILE* f, work_line* line);
// After a too_long line: reads its rest up to and including its line end.
void skip_rest_of_line(FILE* f);
// Same, copying the rest to out and ending it with a line end (one more carriage
// return when the line's last byte, written_last if the rest is empty, is one);
// false on a write error.
bool copy_rest_of_line(FILE* in, FILE* out, char written_last = '\0');

enum : int {
  LINE_ASSIGNMENT = 0,
  LINE_TOO_LONG = 1,
  LINE_NOT_FACTOR = 2,
  LINE_INVALID_FORMAT = 3,
  LINE_INVALID_DATA = 4
};

// Classifies a line (without line end). On LINE_ASSIGNMENT sets the three numbers
// and (when values_at is given) the offset of the values text.
int classify_assignment_line(const char* line, size_t len, uint32_t* exp, int32_t* bit_min, int32_t* bit_max,
                             size_t* values_at);
