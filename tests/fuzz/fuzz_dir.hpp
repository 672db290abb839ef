// Every fuzz target works in a fresh folder of its own, with the program's
// console output thrown away.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

void fuzz_enter_temp_dir();
void fuzz_write(const char* name, const uint8_t* data, size_t size);
std::string fuzz_read(const char* name);
bool fuzz_exists(const char* name);
// Aborts (a crash for libFuzzer) when an invariant does not hold.
void fuzz_check(bool ok, const char* what);
