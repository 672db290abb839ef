// The work file's rewrites, shared by the assignment updates and the add-file merge.
#pragma once
#include <cstdio>

#include "common/outcome.hpp"
#include "files/lock_file.hpp"

// Reads past a UTF-8 byte order mark at the start of f (which is at its
// start); true when there was one. Editors put it there, and it is no part of
// the first line.
bool skip_byte_order_mark(FILE* f);

// A rewrite of the work file goes through a temporary file that replaces it
// only once complete on disk. open_work_rewrite opens that file under its lock;
// finish_work_rewrite (with ok false when writing already failed) syncs it and
// renames it over workfile, or removes it and leaves workfile as it was.
// It closes out and returns outcome::done, or outcome::failed (reported) when
// the write or sync failed or (*rename_failed set, when given) the rename did.
extern const char* const work_temp_name;
FILE* open_work_rewrite(lock_table& locks);
outcome finish_work_rewrite(lock_table& locks, FILE* out, const char* workfile, bool ok, bool* rename_failed = nullptr);
