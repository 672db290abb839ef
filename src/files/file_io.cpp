// The one way to korvix's own files: each operation counted, failures reported in one form, and a fault a test can arm.
#include "files/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* const msg_cannot = "ERROR: cannot %s %s: %s\n";
const char* const msg_count = "file operations: %ld\n";
// Indexed by io_op, so the entries must stay in the order of that enum.
const char* const op_names[] = {"open", "write", "flush", "sync", "rename", "remove", "close", "lock", "read"};

struct fault_state {
  long count = 0;    // operations counted so far
  long fail_at = 0;  // operation number that fails, 0 for none
};

void print_count();

// The environment is read once, on the first use of the state; a later change to either variable
// has no effect. print_count comes back here at exit for the final count.
fault_state& faults() {
  static fault_state s = [] {
    fault_state f;
    if (const char* at = std::getenv("KORVIX_FAULT_AT")) f.fail_at = std::strtol(at, nullptr, 10);
    const char* count = std::getenv("KORVIX_FAULT_COUNT");
    if (count != nullptr && count[0] == '1') std::atexit(print_count);
    return f;
  }();
  return s;
}

void print_count() {
  std::fprintf(stderr, msg_count, faults().count);
}

// Counts one operation; true when this one is to fail (errno is then set).
bool injected(io_op op) {
  fault_state& s = faults();
  s.count++;
  // The count has already moved on, so fail_at 1 hits the first operation. A fault fires once: the
  // next operation counts past fail_at.
  if (s.fail_at == 0 || s.count != s.fail_at) return false;
  errno = op == IO_SYNC ? EIO : ENOSPC;
  return true;
}

}  // namespace

FILE* io_fopen(const char* path, const char* mode) {
  if (injected(IO_OPEN)) return nullptr;
  return std::fopen(path, mode);
}

// Counted and injected as IO_LOCK, once per call however often a signal makes the open repeat.
int io_open(const char* path, int flags, mode_t mode) {
  if (injected(IO_LOCK)) return -1;
  int fd;
  do fd = open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// True means the stream took the bytes; they may still sit in its buffer, so a full disk can first
// show at the flush or close.
bool io_write(FILE* f, const void* data, size_t len) {
  if (injected(IO_WRITE)) return false;
  return std::fwrite(data, 1, len, f) == len;
}

bool io_fd_write(int fd, const void* data, size_t len) {
  if (injected(IO_WRITE)) return false;
  const char* p = static_cast<const char*>(data);
  // write may take only part of the data, so the rest is offered again from where it stopped.
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int io_flush(FILE* f) {
  if (injected(IO_FLUSH)) return EOF;
  return std::fflush(f);
}

// Reaches only what the stream has already handed to the system, so io_flush must come first.
int io_sync(FILE* f) {
  if (injected(IO_SYNC)) return -1;
  if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) return -1;
  return 0;
}

int io_fclose(FILE* f) {
  // The stream goes in any case; an injected failure only changes the answer.
  bool fail = injected(IO_CLOSE);
  int r = std::fclose(f);
  if (fail) {
    // Set after the real close, which may itself change errno.
    errno = ENOSPC;
    return EOF;
  }
  return r;
}

int io_fd_close(int fd) {
  bool fail = injected(IO_CLOSE);
  int r = close(fd);
  if (fail) {
    errno = ENOSPC;
    return -1;
  }
  return r;
}

int io_rename(const char* from, const char* to) {
  if (injected(IO_RENAME)) return -1;
  return std::rename(from, to);
}

int io_remove(const char* path) {
  if (injected(IO_REMOVE)) return -1;
  return std::remove(path);
}

void io_report(io_op op, const char* file) {
  std::fprintf(stderr, msg_cannot, op_names[op], file, std::strerror(errno));
}

// Judges the errno of the failed call, so nothing that may change it can come between.
void io_report_unless_missing(io_op op, const char* file) {
  if (errno != ENOENT) io_report(op, file);
}

void io_fault_arm(long n) {
  fault_state& s = faults();
  // With 7 operations counted, n = 2 sets fail_at to 9, so the next one passes and the one after
  // fails.
  s.fail_at = n > 0 ? s.count + n : 0;
}

long io_operation_count() {
  return faults().count;
}

bool io_device_fault(int device_number, uint32_t classes_done) {
  if (classes_done < DEVICE_FAULT_AFTER) return false;
  const char* v = std::getenv("KORVIX_TEST_DEVICE_FAULT");
  // a comma-separated list arms several devices
  for (const char* p = v; p != nullptr && *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) return false;
    if (n == device_number) return true;
    // For "0,2" the first pass reads 0 and moves past the comma to 2; any other character after a
    // number ends the list.
    p = *end == ',' ? end + 1 : nullptr;
  }
  return false;
}
