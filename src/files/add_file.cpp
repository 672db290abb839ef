// Add files dropped beside the work file are merged into it.
#include "files/add_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/lock_file.hpp"

int add_file_disabled = 0;

namespace {

const char* const msg_adding = "\nAdding \"%s\" to \"%s\".\n";
const char* const msg_append_error = "Error %d appending \"%s\" to \"%s\"\n";
const char* const msg_delete_error = "Failed to delete add_file";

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

int add_file_exists(const char* workfile) {
  if (add_file_disabled) return 0;
  char name[add_file_name_size];
  return find_add_file(workfile, name, sizeof name);
}

int process_add_file(const char* workfile) {
  if (add_file_disabled) return 1;
  char name[add_file_name_size];
  if (!find_add_file(workfile, name, sizeof name)) return 0;
  FILE* work = fopen_and_lock(workfile, "a+");
  if (work == nullptr) return 1;
  FILE* add = fopen_and_lock(name, "r");
  if (add == nullptr) {
    unlock_and_fclose(work);
    return 1;
  }
  printf(msg_adding, name, workfile);

  bool complete = true;
  int err = 0;
  char piece[100];
  size_t n = fread(piece, 1, sizeof piece, add);
  // A work file whose last line lacks its line end would swallow the first
  // added line into one broken line; end it first.
  if (n > 0 && fseek(work, -1, SEEK_END) == 0) {
    int last = fgetc(work);
    fseek(work, 0, SEEK_END);
    if (last != EOF && last != '\n' && fputc('\n', work) == EOF) {
      complete = false;
      err = errno;
    }
  }
  fseek(work, 0, SEEK_END);
  while (complete && n > 0) {
    if (fwrite(piece, 1, n, work) != n) {
      complete = false;
      err = errno;
      break;
    }
    n = fread(piece, 1, sizeof piece, add);
  }
  if (complete && ferror(add)) {
    complete = false;
    err = errno;
  }
  // The add file goes only once its content is safely in the work file.
  if (complete && flush_and_sync(work) != 0) {
    complete = false;
    err = errno;
  }
  unlock_and_fclose(add);
  if (unlock_and_fclose(work) != 0 && complete) {
    complete = false;
    err = errno;
  }
  if (!complete) {
    fprintf(stderr, msg_append_error, err, name, workfile);
    add_file_disabled = 1;
  } else if (remove(name) != 0) {
    perror(msg_delete_error);
    add_file_disabled = 1;
  }
  return add_file_disabled;
}
