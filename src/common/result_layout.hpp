// The words of the result buffer RES that the kernels and the host share.
//
// Words 0 to 30 hold the class's factors (word 0 counts them, ten follow as
// three limbs each); word 31 is unused. After them lie the check slots: each
// launch that is given a tag (limb 3 of its k_base, 0 for none) returns one of
// its candidates with its residue 2^exp mod f in slot tag mod RES_CHECK_SLOTS,
// so the host can recompute it. The kernels write the same offsets
// (k_check_write in kernels/30_engine.cl).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t RES_FACTOR_WORDS = 32;
// More slots than launches a pass keeps in flight (10 streams, 4 device sieve tables).
constexpr uint32_t RES_CHECK_SLOTS = 16;
constexpr uint32_t RES_CHECK_SLOT_WORDS = 8;
constexpr uint32_t RES_WORDS = RES_FACTOR_WORDS + RES_CHECK_SLOTS * RES_CHECK_SLOT_WORDS;
constexpr size_t RES_BYTES = RES_WORDS * sizeof(uint32_t);

// Words of one check slot, from its start.
enum : uint32_t {
  CHECK_TAG = 0,     // the launch's tag, written by the kernel as it got it
  CHECK_INDEX = 1,   // the entry of the candidate table that was checked
  CHECK_OFFSET = 2,  // that entry's offset n: k = k_base + CLASS_STEP n
  CHECK_SHAPE = 3,   // 64 or 96: the arithmetic used; 0 when f is outside its bounds
  CHECK_R0 = 4,      // the residue, three 32-bit limbs from the least significant
  CHECK_R1 = 5,
  CHECK_R2 = 6,
};

constexpr uint32_t res_check_slot_word(uint32_t tag) {
  return RES_FACTOR_WORDS + (tag % RES_CHECK_SLOTS) * RES_CHECK_SLOT_WORDS;
}
