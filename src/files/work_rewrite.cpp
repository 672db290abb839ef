// The work file's rewrites: a temporary copy that replaces it only once complete.
#include "files/work_rewrite.hpp"

#include "files/file_io.hpp"
#include "files/lock_file.hpp"

const char* const work_temp_name = "__worktodo__.tmp";

bool skip_byte_order_mark(FILE* f) {
  unsigned char b[3];
  if (fread(b, 1, sizeof b, f) == sizeof b && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return true;
  fseek(f, 0, SEEK_SET);
  return false;
}

FILE* open_work_rewrite(lock_table& locks) {
  return locks.open(work_temp_name, "w");
}

outcome finish_work_rewrite(lock_table& locks, FILE* out, const char* workfile, bool ok, bool* rename_failed) {
  if (ok && flush_and_sync(out, work_temp_name) != 0) ok = false;
  // The rename happens while the locks are held, so no other writer slips in between.
  outcome result = outcome::done;
  if (!ok) {
    result = outcome::failed;
  } else if (io_rename(work_temp_name, workfile) != 0) {
    io_report(IO_RENAME, work_temp_name);
    if (rename_failed != nullptr) *rename_failed = true;
    result = outcome::failed;
  }
  // The copy must not linger as if it were news.
  if (result != outcome::done && io_remove(work_temp_name) != 0) io_report(IO_REMOVE, work_temp_name);
  // Once renamed, a failed close of the copy changes nothing on disk.
  locks.close(out);
  return result;
}
