// Settings file reader.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"

// Each returns 0 when a line of the file yields a value for the key (stored),
// 1 when the file cannot be opened or no line yields one (left unchanged;
// a string key with only empty values leaves the empty string).
int read_int_setting(const char* file, const char* key, int* value);
int read_uint64_setting(const char* file, uint64_t* value);
int read_string_setting(const char* file, const char* key, char* dest, int limit);
// Reads, checks and reports every setting from rs.inifile: 0, or 1 when the
// file cannot be read (every setting then took its default).
int read_settings(run_state& rs);

#define DEFAULT_PROGRESS_HEADER "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle"
#define DEFAULT_PROGRESS_FORMAT "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%"
