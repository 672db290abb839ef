// The start-up check that korvix can write the files a run writes, so that a
// folder it cannot write is found before the work rather than after it.
#pragma once
#include <string>

// Empty when path can be written as a run writes it: an existing file opened
// for appending (never truncated), a missing one created (and removed again).
// Else the reason (strerror text).
std::string file_write_problem(const char* path);
// Empty when files can be created, renamed and removed in folder (a probe
// file is created and removed). Else the reason.
std::string folder_write_problem(const char* folder);

// Checks the run's files: the working folder (when the run works off the work
// file or writes checkpoints), the work file, the results file, the JSON
// results file and the Wagstaff factor file (each when one is set). Prints
// the first problem on standard error and returns false; true when all can be written.
bool check_write_access(const char* workfile, bool uses_workfile, const char* resultsfile, const char* jsonresultsfile,
                        bool checkpoints, const char* factorlistfile = "");
