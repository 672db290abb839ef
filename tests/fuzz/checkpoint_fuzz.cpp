// Checkpoint reader on arbitrary current and backup files.
#include "common/range.hpp"
#include "files/checkpoint.hpp"
#include "fuzz_dir.hpp"

// Splits the input into a current and a backup checkpoint and checks the values the reader
// accepts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  range fuzzed;
  fuzzed.exponent = 1000003;
  fuzzed.bit_min = 60;
  fuzzed.bit_max = 61;
  fuzz_enter_temp_dir();
  // At most size - 1, so the backup's length cannot wrap: 10 bytes starting with 13 give 3 and 6.
  size_t split = size > 0 ? data[0] % size : 0;
  if (size > 0) {
    fuzz_write("M1000003.ckp", data + 1, split);
    fuzz_write("M1000003.ckp.bu", data + 1 + split, size - 1 - split);
  }
  // Both start out of range, so an accepted read that leaves one unset fails the check.
  int32_t cur_class = -1, factors = -1;
  if (checkpoint_read(fuzzed, &cur_class, &factors) == 1) {
    fuzz_check(cur_class >= 0 && cur_class < 4620 && factors >= 0, "accepted values in range");
    fuzz_check(fuzz_exists("M1000003.ckp"), "accepted file kept");
  }
  checkpoint_delete(mersenne_form(), 1000003);
  return 0;
}
