// Files shared with other programs are opened only under a lock file.
#include "files/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "files/file_io.hpp"

namespace {

const char* const msg_name_too_long = "Cannot open %s: Name too long.\n";
const char* const msg_too_many = "Cannot open %s: Too many locked files.\n";
const char* const msg_waiting = "%s already exists, waiting ...\n";
const char* const msg_locked = "Locked %s\n";
const char* const msg_not_locked = "File was not locked!\n";
const char* const msg_stale = "removing stale lock file %s of process %ld\n";
const char* const msg_stale_no_owner = "removing stale lock file %s (no owner was ever written into it)\n";
const char* const msg_still_waiting =
    "still waiting for %s (%ld min %02ld s so far); if no other program is running, it may be removed by hand\n";
const char* const msg_wait_interrupted = "interrupted while waiting for %s; nothing was written\n";
const char* const owner_format = "%ld %s\n";

// Names are used whole; only the system's limit for a path (the lock file's
// name, with ".lck", and its terminator must fit) refuses one.
constexpr size_t max_name = PATH_MAX - sizeof ".lck";

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // an early wake-up (a signal) only means an earlier look
}

long ms_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

template <typename Entry>
void release_lock(Entry& e) {
  if (e.lock_handle < 0) return;
  if (io_fd_close(e.lock_handle) != 0) io_report(IO_CLOSE, e.lock_name.c_str());
  if (io_remove(e.lock_name.c_str()) != 0) io_report(IO_REMOVE, e.lock_name.c_str());
  e.lock_handle = -1;
}

// Who holds the lock: helpers that only create the file leave it empty, and
// an empty or foreign content is simply not attributable. False when the
// line could not be written whole.
bool write_owner(int fd, const char* lock_name) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  char text[300];
  int n = snprintf(text, sizeof text, owner_format, static_cast<long>(getpid()), host);
  if (n > 0 && !io_fd_write(fd, text, static_cast<size_t>(n))) {
    io_report(IO_WRITE, lock_name);
    return false;
  }
  return true;
}

// Removes the stale lock file found at lock_name, and only that one: it is
// moved aside first and checked to be the same file, so that a lock another
// program created in the meantime is put back rather than deleted. still_stale
// judges the file again, since someone may have replaced it meanwhile.
template <typename Judge>
bool take_over(const char* lock_name, Judge still_stale, const char* message, long pid) {
  struct stat seen;
  if (stat(lock_name, &seen) != 0) return errno == ENOENT;
  if (!still_stale()) return false;
  const std::string aside_name = std::string(lock_name) + ".stale." + std::to_string(static_cast<long>(getpid()));
  const char* aside = aside_name.c_str();
  if (io_rename(lock_name, aside) != 0) {
    if (errno == ENOENT) return true;
    io_report(IO_RENAME, lock_name);
    return false;
  }
  struct stat moved;
  if (stat(aside, &moved) == 0 && (moved.st_ino != seen.st_ino || moved.st_dev != seen.st_dev)) {
    if (link(aside, lock_name) != 0) io_report(IO_RENAME, aside);
    unlink(aside);
    return false;
  }
  fprintf(stderr, message, lock_name, pid);
  if (io_remove(aside) != 0) io_report(IO_REMOVE, aside);
  return true;
}

bool take_over(const char* lock_name, long pid, const lock_table* open_files = nullptr) {
  return take_over(
      lock_name,
      [&] {
        long again = 0;
        return lock_file_is_stale(lock_name, &again, open_files) && again == pid;
      },
      msg_stale, pid);
}

// True for the start of an owner line of this host that ends early: the
// writer stopped (a full disk) before it got to the end.
bool is_cut_owner_line(const char* text, size_t n) {
  size_t i = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') i++;
  if (i == 0 || i == n) return i == n;
  if (text[i] != ' ') return false;
  char my_host[256] = "";
  gethostname(my_host, sizeof my_host - 1);
  const size_t rest = n - i - 1;
  return rest <= strlen(my_host) && memcmp(text + i + 1, my_host, rest) == 0;
}

}  // namespace

int lock_table::watched_value() const {
  return watched_ ? __atomic_load_n(watched_, __ATOMIC_SEQ_CST) : 0;
}

bool lock_table::holds(const char* lock_name) const {
  for (int i = 0; i < count_; i++)
    if (open_[i].lock_handle >= 0 && open_[i].lock_name == lock_name) return true;
  return false;
}

bool lock_file_is_stale(const char* lock_name, long* pid, const lock_table* open_files) {
  int fd = open(lock_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[300];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';

  // Exactly "<pid> <host>\n", as write_owner makes it; anything else is foreign.
  char* end;
  errno = 0;
  long owner = strtol(text, &end, 10);
  // No process id reaches 2^30 (the system's limit is 2^22), so a larger number is not one.
  if (end == text || text[0] < '0' || text[0] > '9' || errno == ERANGE || owner <= 0 || owner >= (1L << 30) ||
      *end != ' ')
    return false;
  const char* host = end + 1;
  const char* line_end = strchr(host, '\n');
  if (line_end == nullptr || line_end[1] != '\0' || line_end == host) return false;
  char my_host[256] = "";
  gethostname(my_host, sizeof my_host - 1);
  if (strlen(my_host) != static_cast<size_t>(line_end - host) || memcmp(my_host, host, line_end - host) != 0)
    return false;
  if (owner == static_cast<long>(getpid())) {
    // Ours: stale only when no open file holds it (its removal failed before).
    if (open_files != nullptr && open_files->holds(lock_name)) return false;
    *pid = owner;
    return true;
  }
  // EPERM: the process exists, it only belongs to someone else.
  if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) return false;
  *pid = owner;
  return true;
}

FILE* lock_table::open(const char* path, const char* mode) {
  wait_interrupted_ = false;
  if (strlen(path) > max_name) {
    fprintf(stderr, msg_name_too_long, path);
    return nullptr;
  }
  if (count_ >= max_open) {
    fprintf(stderr, msg_too_many, path);
    return nullptr;
  }
  entry& e = open_[count_];
  e.lock_name = std::string(path) + ".lck";
  e.name = path;
  const char* lock_name = e.lock_name.c_str();

  // The exclusive create is the whole protocol: whoever creates the file holds the lock.
  long wait_ms = 0;
  const long wait_start = ms_now();
  long reported = 0;  // reports of the long wait so far
  const int interrupts_before = watched_value();
  bool may_take_over = true;
  int fd;
  for (;;) {
    fd = io_open(lock_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      if (!write_owner(fd, lock_name)) {
        // A lock without its owner line could never be judged stale: leave none.
        const int saved = errno;
        e.lock_handle = fd;
        release_lock(e);
        errno = saved;
        return nullptr;
      }
      break;
    }
    if (errno != EEXIST) {
      io_report(IO_LOCK, path);
      break;
    }
    long pid = 0;
    if (may_take_over && lock_file_is_stale(lock_name, &pid, this)) {
      if (take_over(lock_name, pid, this)) continue;
      may_take_over = false;  // it could not be removed: wait like for any other lock
    }
    if (watched_value() > interrupts_before) {
      fprintf(stderr, msg_wait_interrupted, lock_name);
      wait_interrupted_ = true;
      errno = EINTR;
      return nullptr;
    }
    if (wait_ms == 0) fprintf(stderr, msg_waiting, lock_name);
    const long waited = (ms_now() - wait_start) / 1000;  // seconds
    if (waited / report_seconds_ > reported) {
      reported = waited / report_seconds_;
      fprintf(stderr, msg_still_waiting, lock_name, waited / 60, waited % 60);
    }
    if (wait_ms < 1000) wait_ms++;
    sleep_ms(wait_ms);
  }
  e.lock_handle = fd;
  if (fd >= 0 && wait_ms > 0) printf(msg_locked, path);

  e.file = io_fopen(path, mode);
  if (e.file == nullptr) {
    int saved = errno;
    // A reader finding no file is an answer, not a failure.
    if (!(saved == ENOENT && mode[0] == 'r')) io_report(IO_OPEN, path);
    release_lock(e);
    errno = saved;
    return nullptr;
  }
  count_++;
  return e.file;
}

int lock_table::close(FILE* f) {
  if (f == nullptr) return -1;
  int i = 0;
  while (i < count_ && open_[i].file != f) i++;
  if (i == count_) {
    fprintf(stderr, "%s", msg_not_locked);
    return fclose(f);
  }
  int result = io_fclose(f);
  if (result != 0) io_report(IO_CLOSE, open_[i].name.c_str());
  int saved = errno;
  release_lock(open_[i]);
  for (int j = i + 1; j < count_; j++) open_[j - 1] = open_[j];
  count_--;
  errno = saved;
  return result;
}

int flush_and_sync(FILE* f, const char* name) {
  if (io_flush(f) != 0) {
    io_report(IO_FLUSH, name);
    return -1;
  }
  if (io_sync(f) != 0) {
    io_report(IO_SYNC, name);
    return -1;
  }
  return 0;
}

// The instance lock (files/instance_lock.*) is a lock file of the same kind,
// held for the whole run: it shares the owner line and the takeover.
bool write_lock_owner(int fd, const char* lock_name) {
  return write_owner(fd, lock_name);
}

bool take_over_stale_lock(const char* lock_name, long pid) {
  return take_over(lock_name, pid);
}

bool lock_file_is_abandoned(const char* lock_name, int min_age_seconds) {
  int fd = open(lock_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char text[300];
  ssize_t n = 0;
  bool read_failed = false;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  n = read(fd, text, sizeof text);
  if (n < 0) read_failed = true;
  close(fd);
  if (!S_ISREG(st.st_mode) || time(nullptr) - st.st_mtime < min_age_seconds) return false;
  return read_failed || is_cut_owner_line(text, static_cast<size_t>(n));
}

bool take_over_abandoned_lock(const char* lock_name, int min_age_seconds) {
  return take_over(
      lock_name, [&] { return lock_file_is_abandoned(lock_name, min_age_seconds); }, msg_stale_no_owner, 0L);
}

std::string describe_lock_owner(const char* lock_name) {
  std::string owner = "owner unknown";
  FILE* f = fopen(lock_name, "r");
  if (f == nullptr) return owner;
  long pid = 0;
  char host[64] = "";
  if (fscanf(f, "%ld %63s", &pid, host) == 2 && pid > 0) owner = "process " + std::to_string(pid) + " on " + host;
  fclose(f);
  return owner;
}

int take_held_lock(const char* lock_name) {
  // A stale lock may be taken over by another starting process at the same
  // moment; then the create fails again and that one's lock is judged anew.
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = io_open(lock_name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      bool complete = write_owner(fd, lock_name);
      if (io_fd_close(fd) != 0) {
        io_report(IO_CLOSE, lock_name);
        complete = false;
      }
      if (complete) return LOCK_TAKEN;
      if (io_remove(lock_name) != 0) io_report(IO_REMOVE, lock_name);
      return LOCK_FAILED;
    }
    if (errno != EEXIST) {
      io_report(IO_LOCK, lock_name);
      return LOCK_FAILED;
    }
    long pid = 0;
    if (lock_file_is_stale(lock_name, &pid)) {
      if (!take_over(lock_name, pid)) break;
    } else if (!lock_file_is_abandoned(lock_name, 60) || !take_over_abandoned_lock(lock_name, 60)) {
      break;
    }
  }
  return LOCK_IN_USE;
}

void release_held_lock(const char* lock_name) {
  // Someone may have removed it by hand and another process taken it since.
  FILE* f = fopen(lock_name, "r");
  if (f == nullptr) return;
  long pid = 0;
  const bool ours = fscanf(f, "%ld", &pid) == 1 && pid == static_cast<long>(getpid());
  fclose(f);
  if (ours && io_remove(lock_name) != 0) io_report(IO_REMOVE, lock_name);
}
