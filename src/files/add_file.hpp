// Add files dropped beside the work file are merged into it.
#pragma once
#include <cstddef>

extern int add_file_disabled;

int add_file_exists(const char* workfile);
int process_add_file(const char* workfile);

// Room for any add-file name: 245 characters of the work file name and ".add.txt".
constexpr size_t add_file_name_size = 256;
// Writes the first readable add-file name of workfile into name; 0 when there is none.
int find_add_file(const char* workfile, char* name, size_t size);
