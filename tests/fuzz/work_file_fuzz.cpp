// The work file reader and rewrite on arbitrary bytes.
#include <cstring>
#include <string>

#include "files/work_file.hpp"
#include "fuzz_dir.hpp"

namespace {
// The files the tests have open under lock files, as a run has its table.
lock_table locks;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  fuzz_write("worktodo.txt", data, size);
  assignment a;
  const work_result read = get_next_assignment(locks, "worktodo.txt", &a);
  fuzz_check(read.status == outcome::done, "reader result");
  // The identifier is text of the line before the values, without a comma.
  if (read.found)
    fuzz_check(a.id.size() < work_line_limit - 7 && a.id.find(',') == std::string::npos && (a.has_id || a.id.empty()),
               "identifier inside the line");
  fuzz_check(!fuzz_exists("worktodo.txt.lck"), "lock released");
  // done with the worked line there
  auto updated = [](const work_result& r) { return r.status == outcome::done && r.found; };
  if (read.found) {
    // A found assignment is valid, survives a rewrite in place, and once cleared
    // (every exact copy of it) is never found again.
    fuzz_check(valid_assignment(a) == 1, "found assignment is valid");
    fuzz_check(updated(modify_assignment(locks, "worktodo.txt", a, a.bit_min)), "modify");
    fuzz_check(updated(clear_assignment(locks, "worktodo.txt", a, 0)), "clear");
    // Same values with another identifier or of another number form are other
    // work and stay; each next line clears in turn, so the loop over
    // assignments always gets on.
    assignment cleared = a, b;
    while (get_next_assignment(locks, "worktodo.txt", &b).found) {
      fuzz_check(b.form != cleared.form || b.exponent != cleared.exponent || b.bit_min != cleared.bit_min ||
                     b.bit_max != cleared.bit_max || b.has_id != cleared.has_id || b.id != cleared.id,
                 "cleared assignment gone");
      fuzz_check(updated(clear_assignment(locks, "worktodo.txt", b, 0)), "clear of the next");
      cleared = b;
    }
  } else {
    assignment absent;
    absent.exponent = 1000003;
    absent.bit_min = 60;
    absent.bit_max = 61;
    const work_result gone = clear_assignment(locks, "worktodo.txt", absent, 0);
    fuzz_check(gone.status == outcome::done && !gone.found, "clear of an absent line");
  }
  fuzz_check(!fuzz_exists("__worktodo__.tmp") && !fuzz_exists("worktodo.txt.lck"), "rewrite cleaned up");
  // Every rewritten line is short or a copy, and ends in a line feed.
  std::string after = fuzz_read("worktodo.txt");
  fuzz_check(after.empty() || after.back() == '\n', "rewrite ends lines");

  // The line classifier on its own, at every length up to the line limit.
  size_t len = size < work_line_limit ? size : work_line_limit;
  size_t at = 0;
  assignment line;
  if (classify_assignment_line(reinterpret_cast<const char*>(data), len, &line, &at) == LINE_ASSIGNMENT)
    fuzz_check(at >= 7 && at < len, "values offset inside the line");
  return 0;
}
