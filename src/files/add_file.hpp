// Add files dropped beside the work file are merged into it.
#pragma once
#include <cstddef>

#include "common/outcome.hpp"
#include "files/lock_file.hpp"

// A run's merges of the add file into the work file. A merge that fails part
// way leaves the work file and the add file as they were, and the run merges
// none after it (the next start tries again).
class add_file_merger {
 public:
  // The work file and the add file are opened through locks.
  explicit add_file_merger(lock_table& locks) : locks_(locks) {}

  // 1 when an add file of workfile is there to be merged, 0 when there is
  // none or the run merges no more.
  int pending(const char* workfile) const;
  // Merges the add file into workfile and removes it: outcome::done when
  // merged or there was none, else outcome::failed (reported; an interrupted
  // lock wait reports itself, and the merge is tried again later).
  outcome merge(const char* workfile);
  // A merge failed: the run merges no more.
  bool stopped() const { return stopped_; }

 private:
  lock_table& locks_;
  bool stopped_ = false;
};

// Room for any add-file name: 245 characters of the work file name and ".add.txt".
constexpr size_t add_file_name_size = 256;
// Writes the first readable add-file name of workfile into name; 0 when there is none.
int find_add_file(const char* workfile, char* name, size_t size);
