// Settings file reader.
#pragma once
#include <cstdint>

#include "driver/run_state.hpp"

int read_int_setting(const char* file, const char* key, int* value);
int read_uint64_setting(const char* file, uint64_t* value);
int read_string_setting(const char* file, const char* key, char* dest, int limit);
int read_settings(run_state& rs);
