// Instance lock of a work file.
#include "files/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_io.hpp"
#include "files/lock_file.hpp"

namespace {

const char* const msg_refused =
    "ERROR: another korvix (%s) is working on \"%s\" in this folder and holds its instance lock \"%s\".\n"
    "       Give each korvix its own work file: a settings file of its own (-i <file>) with its own WorkFile\n"
    "       and ResultsFile. If no other korvix is running, delete \"%s\".\n";
const char* const msg_no_lock =
    "WARNING: cannot create the instance lock \"%s\" (%s); a second korvix on \"%s\" would not be stopped\n";

// A korvix writes its owner line right after creating the lock; one still
// without it after this long never will.
constexpr int abandoned_after_seconds = 60;

// "process <pid> on <host>" from the owner line, or "owner unknown" when the
// file holds none (it is being written, or another program made it).
void describe_owner(const char* name, char* out, size_t size) {
  std::snprintf(out, size, "%s", "owner unknown");
  FILE* f = std::fopen(name, "r");
  if (f == nullptr) return;
  long pid = 0;
  char host[64] = "";
  if (std::fscanf(f, "%ld %63s", &pid, host) == 2 && pid > 0) std::snprintf(out, size, "process %ld on %s", pid, host);
  std::fclose(f);
}

// True when the lock file still carries this process's owner line.
bool names_this_process(const char* name) {
  FILE* f = std::fopen(name, "r");
  if (f == nullptr) return false;
  long pid = 0;
  bool ours = std::fscanf(f, "%ld", &pid) == 1 && pid == static_cast<long>(getpid());
  std::fclose(f);
  return ours;
}

}  // namespace

std::string instance_lock_name(const char* workfile) {
  return std::string(workfile) + ".instance.lck";
}

int instance_lock::take(const char* workfile) {
  const std::string lock = instance_lock_name(workfile);
  const char* name = lock.c_str();
  // A stale lock may be taken over by another starting instance at the same
  // moment; then the create fails again and that one's lock is judged anew.
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = io_open(name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      bool complete = write_lock_owner(fd, name);
      if (io_fd_close(fd) != 0) {
        io_report(IO_CLOSE, name);
        complete = false;
      }
      if (!complete) {
        // An empty or cut lock would stop every later start: leave none.
        const int saved = errno;
        if (io_remove(name) != 0) io_report(IO_REMOVE, name);
        std::fprintf(stderr, msg_no_lock, name, std::strerror(saved), workfile);
        return INSTANCE_LOCK_NONE;
      }
      held_name_ = lock;
      return INSTANCE_LOCK_HELD;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, msg_no_lock, name, std::strerror(errno), workfile);
      return INSTANCE_LOCK_NONE;
    }
    long pid = 0;
    if (lock_file_is_stale(name, &pid)) {
      if (!take_over_stale_lock(name, pid)) break;
    } else if (!lock_file_is_abandoned(name, abandoned_after_seconds) ||
               !take_over_abandoned_lock(name, abandoned_after_seconds)) {
      break;
    }
  }
  char owner[128];
  describe_owner(name, owner, sizeof owner);
  std::fprintf(stderr, msg_refused, owner, workfile, name, name);
  return INSTANCE_LOCK_REFUSED;
}

void instance_lock::release() {
  if (held_name_.empty()) return;
  // Someone may have removed it by hand and another korvix taken it since.
  if (names_this_process(held_name_.c_str()) && io_remove(held_name_.c_str()) != 0)
    io_report(IO_REMOVE, held_name_.c_str());
  held_name_.clear();
}
