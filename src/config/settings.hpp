// Settings file reader.
#pragma once
#include <cstdint>
#include <string>

#include "common/run_state.hpp"
#include "common/settings_record.hpp"

// Each returns 0 when a line of the file yields a value for the key (stored),
// 1 when the file cannot be opened or no line yields one (left unchanged;
// a string key with only empty values leaves the empty string). A string
// value is the whole rest of its line, whatever its length.
int read_int_setting(const char* file, const char* key, int* value);
int read_uint64_setting(const char* file, uint64_t* value);
int read_string_setting(const char* file, const char* key, std::string* dest);
// Reads, checks and reports every setting from s.inifile: 0, or 1 when the
// file cannot be read (every setting then took its default).
int read_settings(settings& s);
// Starts the run state on settings read before, which must outlive it: the
// settings become rs.cfg, the sieve and GPU type take their start values and
// the progress format is parsed.
void apply_settings(run_state& rs, const settings& s);

#define DEFAULT_PROGRESS_HEADER "  done |    ETA |     GHz |time/class|    #FCs | avg. rate | SieveP. |CPU idle"
#define DEFAULT_PROGRESS_FORMAT "%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%"
