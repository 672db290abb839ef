/*
 * Gives a fuzz target a private working directory and small file helpers that work by relative
 * name inside it. The directory is entered once per process and removed at exit, so files persist
 * from one input to the next unless overwritten or deleted. Failed set-up, writes and checks
 * abort, which the fuzzer records as a crash.
 */
#include "fuzz_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
std::string temp_dir;
void remove_temp_dir() {
  // The error code overload keeps a failed removal from throwing during exit.
  std::error_code ec;
  std::filesystem::remove_all(temp_dir, ec);
}
}  // namespace

void fuzz_enter_temp_dir() {
  static bool done = false;
  if (done) return;
  done = true;
  // A memory file system where there is one: the rewrites fsync every time.
  char shm[] = "/dev/shm/korvix_fuzz_XXXXXX";
  char tmp[] = "/tmp/korvix_fuzz_XXXXXX";
  char* dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr || chdir(dir) != 0) {
    perror("fuzz temp dir");
    abort();
  }
  temp_dir = dir;
  atexit(remove_temp_dir);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 1);  // libFuzzer reports on stderr
}

void fuzz_write(const char* name, const uint8_t* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  if (fclose(f) != 0) abort();
}

// A file that cannot be opened reads as empty; fuzz_exists tells a missing one apart.
std::string fuzz_read(const char* name) {
  std::string s;
  FILE* f = fopen(name, "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

bool fuzz_exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}
