// Checkpoint reader on arbitrary current and backup files.
#include "files/checkpoint.hpp"
#include "fuzz_dir.hpp"
#include "support/test_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  size_t split = size > 0 ? data[0] % size : 0;
  if (size > 0) {
    fuzz_write("M1000003.ckp", data + 1, split);
    fuzz_write("M1000003.ckp.bu", data + 1 + split, size - 1 - split);
  }
  int32_t cur_class = -1, factors = -1;
  if (checkpoint_read(test_range(mersenne_form(), 1000003, 60, 61), &cur_class, &factors) == 1) {
    fuzz_check(cur_class >= 0 && cur_class < 4620 && factors >= 0, "accepted values in range");
    fuzz_check(fuzz_exists("M1000003.ckp"), "accepted file kept");
  }
  checkpoint_delete(mersenne_form(), 1000003);
  return 0;
}
