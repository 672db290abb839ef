// Files shared with other programs are opened only under a lock file.
#pragma once
#include <csignal>
#include <cstdio>
#include <string>

// The files this process has open under their lock files, and what ends a
// wait for a lock. The run has one (main makes it; run_state::locks), and
// every results file and work file is opened and closed through it.
class lock_table {
 public:
  lock_table() = default;
  lock_table(const lock_table&) = delete;
  lock_table& operator=(const lock_table&) = delete;

  // Opens path under "<path>.lck", waiting while another process holds it;
  // null when it cannot (reported), or when an interrupt ended the wait.
  FILE* open(const char* path, const char* mode);
  // Closes a file open returned and removes its lock.
  int close(FILE* f);

  // The lock waits end early when this counter grows during them (the driver
  // points it at its interrupt count). open then returns null and
  // wait_interrupted() is true until the next open.
  void watch(const volatile sig_atomic_t* counter) { watched_ = counter; }
  bool wait_interrupted() const { return wait_interrupted_; }
  // Whether one of the open files holds lock_name.
  bool holds(const char* lock_name) const;
  // How often a long wait is reported (seconds; tests shorten it).
  void report_waits_every(int seconds) { report_seconds_ = seconds; }

 private:
  struct entry {
    int lock_handle = -1;  // descriptor of the lock file, < 0 when none could be created
    FILE* file = nullptr;
    std::string lock_name;
    std::string name;
  };
  int watched_value() const;

  static constexpr int max_open = 5;
  entry open_[max_open];
  int count_ = 0;
  const volatile sig_atomic_t* watched_ = nullptr;
  bool wait_interrupted_ = false;
  int report_seconds_ = 60;
};

// Flushes f and asks the system to put its data on disk. Returns 0, or -1 on a
// write error after reporting it for the file name; a file system that cannot
// sync (EINVAL, e.g. a pipe) is no error.
int flush_and_sync(FILE* f, const char* name);

// True when lock_name holds "<pid> <host>" naming this host and a process that
// no longer exists (or this process, when none of the files open in
// open_files holds that lock: a leftover whose removal failed); *pid is set
// to the process id then.
bool lock_file_is_stale(const char* lock_name, long* pid, const lock_table* open_files = nullptr);

// Writes "<pid> <host>" into the lock file open on fd (the owner line that
// lock_file_is_stale reads). False, after reporting it, when the line could
// not be written whole (a full disk): the caller removes the lock then.
bool write_lock_owner(int fd, const char* lock_name);
// Removes the lock file that lock_file_is_stale judged stale for pid, unless
// it was replaced meanwhile; says so on standard error. True when it is gone.
bool take_over_stale_lock(const char* lock_name, long pid);

// True when lock_name is a regular file at least min_age_seconds old that
// holds no complete owner line: empty, unreadable, or the start of one of
// this host cut short. Its writer would have finished the line within
// moments, so it died (or its disk filled) while writing it.
bool lock_file_is_abandoned(const char* lock_name, int min_age_seconds);
// Removes such a lock file as take_over_stale_lock does, with a message of
// the same kind on standard error. True when it is gone.
bool take_over_abandoned_lock(const char* lock_name, int min_age_seconds);

// "process <pid> on <host>" from a lock file's owner line, or "owner unknown"
// when it holds none (it is being written, or another program made it).
std::string describe_lock_owner(const char* lock_name);

// A lock file held for as long as a piece of work runs (an instance, a
// checkpoint in use): created with the owner line, a stale or abandoned one
// taken over. LOCK_TAKEN: held now; LOCK_IN_USE: a live process holds it;
// LOCK_FAILED: it could not be created (reported; nothing left behind).
enum held_lock_result : int { LOCK_TAKEN = 0, LOCK_IN_USE = 1, LOCK_FAILED = 2 };
int take_held_lock(const char* lock_name);
// Removes a lock take_held_lock took, unless it no longer names this process.
void release_held_lock(const char* lock_name);
