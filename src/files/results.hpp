// Records in the results file and factor decimal text.
#pragma once
#include <cstdint>

#include "common/run_state.hpp"

// Decimal text of three factor words of 24, 30 or 32 bits each (the kernel
// table picks the width: factor_to_decimal in opencl/kernels.hpp).
void factor_to_decimal24(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
void factor_to_decimal30(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
void factor_to_decimal32(uint32_t w1, uint32_t w2, uint32_t w3, char* out);

// Screen line and (mode 0) results-file record of factor i of a class.
// Returns 0, or 1 when the record could not be written (the caller fails the pass).
int report_factor(run_state& rs, int i, uint32_t exp, int32_t bit_min, int32_t bit_max, const char* factor_text,
                  const char* kernel_name);
// The "additional factors not shown" line for a class with count >= 10. Returns 0 or 1 as above.
int report_additional_factors(run_state& rs, uint32_t exp, int count);
// Summary record of a driver call (screen and, in mode 0, results file). Returns 0 or 1 as above.
int report_summary(run_state& rs, int factors, uint32_t exp, int32_t bit_min, int32_t bit_max, const char* kernel_name);
