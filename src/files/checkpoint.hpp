// Per-class checkpoints of a running bit range.
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t checkpoint_checksum(const char* text, size_t len);
void checkpoint_write(uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t cur_class, int32_t num_factors);
int checkpoint_read(uint32_t exp, int32_t bit_min, int32_t bit_max, int32_t* cur_class, int32_t* num_factors);
// Removes M<exp>.ckp, .ckp.bu and .ckp.write, ignoring failures.
void checkpoint_delete(uint32_t exp);
