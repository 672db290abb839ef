// One korvix per work file: a lock file beside the work file, held for the whole run.
#pragma once
#include <string>

enum instance_lock_result : int {
  INSTANCE_LOCK_HELD = 0,     // this process holds it until it exits
  INSTANCE_LOCK_REFUSED = 1,  // another live process holds it; reported on standard error
  INSTANCE_LOCK_NONE = 2,     // it could not be created (e.g. a read-only folder); warned, run without it
};

// The instance lock's name for a work file: "<workfile>.instance.lck".
std::string instance_lock_name(const char* workfile);

// The instance lock of a run, held from take until the object goes (main
// keeps it for the whole run). One left by a crash names a dead process and
// is taken over by the next start.
class instance_lock {
 public:
  instance_lock() = default;
  instance_lock(const instance_lock&) = delete;
  instance_lock& operator=(const instance_lock&) = delete;
  ~instance_lock() { release(); }

  // Takes the instance lock of workfile, taking over the lock of a process of
  // this host that no longer exists. An instance_lock_result.
  int take(const char* workfile);
  // Removes the lock held (nothing when none is, or when the file no longer
  // names this process).
  void release();

 private:
  std::string held_name_;  // empty: none held
};
