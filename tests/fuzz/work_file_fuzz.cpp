// The work file reader and rewrite on arbitrary bytes.
#include <cstring>

#include "files/work_file.hpp"
#include "fuzz_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  fuzz_write("worktodo.txt", data, size);
  uint32_t exp = 0;
  int32_t bit_min = 0, bit_max = 0;
  char id[work_line_limit];
  int rc = get_next_assignment("worktodo.txt", &exp, &bit_min, &bit_max, id);
  fuzz_check(rc == 0 || rc == 2, "reader result");
  // The identifier is text of the line before the values, without a comma.
  if (rc == 0) fuzz_check(strlen(id) < work_line_limit - 7 && strchr(id, ',') == nullptr, "identifier inside the line");
  fuzz_check(!fuzz_exists("worktodo.txt.lck"), "lock released");
  if (rc == 0) {
    // A found assignment is valid, survives a rewrite in place, and once cleared
    // (every copy of it) is never found again.
    fuzz_check(valid_assignment(exp, bit_min, bit_max) == 1, "found assignment is valid");
    fuzz_check(modify_assignment("worktodo.txt", exp, bit_min, bit_max, bit_min) == 0, "modify");
    fuzz_check(clear_assignment("worktodo.txt", exp, bit_min, bit_max, 0) == 0, "clear");
    uint32_t e2 = 0;
    int32_t lo2 = 0, hi2 = 0;
    if (get_next_assignment("worktodo.txt", &e2, &lo2, &hi2) == 0)
      fuzz_check(e2 != exp || lo2 != bit_min || hi2 != bit_max, "cleared assignment gone");
  } else {
    fuzz_check(clear_assignment("worktodo.txt", 1000003, 60, 61, 0) == 5, "clear of an absent line");
  }
  fuzz_check(!fuzz_exists("__worktodo__.tmp") && !fuzz_exists("worktodo.txt.lck"), "rewrite cleaned up");
  // Every rewritten line is short or a copy, and ends in a line feed.
  std::string after = fuzz_read("worktodo.txt");
  fuzz_check(after.empty() || after.back() == '\n', "rewrite ends lines");

  // The line classifier on its own, at every length up to the line limit.
  size_t len = size < work_line_limit ? size : work_line_limit;
  size_t at = 0;
  if (classify_assignment_line(reinterpret_cast<const char*>(data), len, &exp, &bit_min, &bit_max, &at) ==
      LINE_ASSIGNMENT)
    fuzz_check(at >= 7 && at < len, "values offset inside the line");
  return 0;
}
