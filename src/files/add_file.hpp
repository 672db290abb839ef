// Add files dropped beside the work file are merged into it.
#pragma once

extern int add_file_disabled;

int add_file_exists(const char* workfile);
int process_add_file(const char* workfile);
