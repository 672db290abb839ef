// Files shared with other programs are opened only under a lock file.
#pragma once
#include <cstdio>

FILE* fopen_and_lock(const char* path, const char* mode);
int unlock_and_fclose(FILE* f);
