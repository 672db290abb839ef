// Add files dropped beside the work file are merged into it.
#include "files/add_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/file_io.hpp"
#include "files/lock_file.hpp"
#include "files/work_rewrite.hpp"

namespace {

const char* const msg_adding = "\nAdding \"%s\" to \"%s\".\n";

bool readable(const char* name) {
  FILE* f = fopen(name, "r");
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

}  // namespace

int find_add_file(const char* workfile, char* name, size_t size) {
  char base[246];
  snprintf(base, sizeof base, "%.245s", workfile);
  char* dot = strrchr(base, '.');
  if (dot) *dot = '\0';
  snprintf(name, size, "%s.add", base);
  if (readable(name)) return 1;
  snprintf(name, size, "%s.add.txt", base);
  if (readable(name)) return 1;
  return 0;
}

int add_file_merger::pending(const char* workfile) const {
  if (stopped_) return 0;
  char name[add_file_name_size];
  return find_add_file(workfile, name, sizeof name);
}

outcome add_file_merger::merge(const char* workfile) {
  if (stopped_) return outcome::failed;
  char name[add_file_name_size];
  if (!find_add_file(workfile, name, sizeof name)) return outcome::done;
  FILE* work = locks_.open(workfile, "a+");  // creates a missing work file
  if (work == nullptr) return outcome::failed;
  FILE* add = locks_.open(name, "r");
  if (add == nullptr) {
    locks_.close(work);
    return outcome::failed;
  }
  FILE* out = open_work_rewrite(locks_);
  if (out == nullptr) {
    locks_.close(add);
    locks_.close(work);
    return outcome::failed;
  }
  printf(msg_adding, name, workfile);

  // The work file and then the add file are copied into a new work file that
  // replaces the old one whole: a failure at any point leaves the old one and
  // the add file as they were, never half a line of new work.
  bool complete = true;
  char piece[256];
  int last = '\n';
  rewind(work);
  for (size_t n; complete && (n = fread(piece, 1, sizeof piece, work)) > 0; last = piece[n - 1])
    if (!io_write(out, piece, n)) {
      io_report(IO_WRITE, work_temp_name);
      complete = false;
    }
  if (complete && ferror(work)) {
    errno = EIO;
    io_report(IO_READ, workfile);
    complete = false;
  }
  // An editor's byte order mark is no part of the first added line; copied,
  // it would spoil that line in the middle of the work file.
  if (complete) skip_byte_order_mark(add);
  size_t n = complete ? fread(piece, 1, sizeof piece, add) : 0;
  // A work file whose last line lacks its line end would swallow the first
  // added line into one broken line; end it first.
  if (complete && n > 0 && last != '\n' && !io_write(out, "\n", 1)) {
    io_report(IO_WRITE, work_temp_name);
    complete = false;
  }
  for (; complete && n > 0; n = fread(piece, 1, sizeof piece, add))
    if (!io_write(out, piece, n)) {
      io_report(IO_WRITE, work_temp_name);
      complete = false;
    }
  if (complete && ferror(add)) {
    errno = EIO;
    io_report(IO_READ, name);
    complete = false;
  }
  if (finish_work_rewrite(locks_, out, workfile, complete) != outcome::done) complete = false;
  locks_.close(add);
  locks_.close(work);
  // The add file goes only once its content is safely in the work file.
  if (!complete) {
    stopped_ = true;
  } else if (io_remove(name) != 0) {
    io_report(IO_REMOVE, name);
    stopped_ = true;
  }
  return stopped_ ? outcome::failed : outcome::done;
}
