// Files shared with other programs are opened only under a lock file.
#pragma once
#include <cstdio>

FILE* fopen_and_lock(const char* path, const char* mode);
int unlock_and_fclose(FILE* f);

// Flushes f and asks the system to put its data on disk. Returns 0, or -1 on a
// write error; a file system that cannot sync (EINVAL, e.g. a pipe) is no error.
int flush_and_sync(FILE* f);
