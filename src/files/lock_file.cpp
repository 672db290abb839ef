// Files shared with other programs are opened only under a lock file.
#include "files/lock_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const msg_name_too_long = "Cannot open %.250s: Name too long.\n";
const char* const msg_too_many = "Cannot open %.250s: Too many locked files.\n";
const char* const msg_waiting = "%.250s already exists, waiting ...\n";
const char* const msg_locked = "Locked %.250s\n";
const char* const msg_not_locked = "File was not locked!\n";
const char* const msg_open_lock = "Cannot open lockfile";
const char* const msg_close_lock = "Failed to close lockfile";
const char* const msg_delete_lock = "Failed to delete lockfile";

constexpr int max_locked_files = 5;
constexpr size_t max_name = 250;

struct locked_file {
  int lock_handle;  // descriptor of the lock file, < 0 when none could be created
  FILE* file;
  char lock_name[256];
};

locked_file locked_files[max_locked_files];
int locked_file_count = 0;

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);  // an early wake-up only means an earlier retry
}

void release_lock(locked_file& e) {
  if (e.lock_handle < 0) return;
  if (close(e.lock_handle) != 0) perror(msg_close_lock);
  if (unlink(e.lock_name) != 0) perror(msg_delete_lock);
  e.lock_handle = -1;
}

}  // namespace

FILE* fopen_and_lock(const char* path, const char* mode) {
  if (strlen(path) > max_name) {
    fprintf(stderr, msg_name_too_long, path);
    return nullptr;
  }
  if (locked_file_count >= max_locked_files) {
    fprintf(stderr, msg_too_many, path);
    return nullptr;
  }
  locked_file& e = locked_files[locked_file_count];
  snprintf(e.lock_name, sizeof e.lock_name, "%.250s.lck", path);

  // The exclusive create is the whole protocol: whoever creates the file holds the lock.
  long wait_ms = 0;
  int fd;
  for (;;) {
    fd = open(e.lock_name, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EEXIST) {
      perror(msg_open_lock);
      break;
    }
    if (wait_ms == 0) fprintf(stderr, msg_waiting, e.lock_name);
    if (wait_ms < 1000) wait_ms++;
    sleep_ms(wait_ms);
  }
  e.lock_handle = fd;
  if (fd >= 0 && wait_ms > 0) printf(msg_locked, path);

  e.file = fopen(path, mode);
  if (e.file == nullptr) {
    int saved = errno;
    release_lock(e);
    errno = saved;
    return nullptr;
  }
  locked_file_count++;
  return e.file;
}

int unlock_and_fclose(FILE* f) {
  if (f == nullptr) return -1;
  int i = 0;
  while (i < locked_file_count && locked_files[i].file != f) i++;
  if (i == locked_file_count) {
    fprintf(stderr, "%s", msg_not_locked);
    return fclose(f);
  }
  int result = fclose(f);
  release_lock(locked_files[i]);
  for (int j = i + 1; j < locked_file_count; j++) locked_files[j - 1] = locked_files[j];
  locked_file_count--;
  return result;
}

int flush_and_sync(FILE* f) {
  if (fflush(f) != 0) return -1;
  if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) return -1;
  return 0;
}
