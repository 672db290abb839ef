// 15-bit family: "barrett15_75" (bit levels 60-73) and "barrett15_60" (45-58).
//
// k_base comes as five 15-bit limbs (the last one k >> 60) and factors go out
// as 30-bit limbs, most significant first; the top word holds f >> 60, exact
// for f < 2^92. m64 below 2^64, m96 above (valid to 2^93): exact over both
// ranges. b_in (2^V in 15-bit limbs) and bit_max are part of the interface;
// V is taken from exp as in every family.

static inline void f15_run(uint exp, k_base5 kb, __global const uint* k_tab, int shiftcount, __global uint* res,
                    __global uint* residues) {
  ulong k = (ulong)kb.w0 + ((ulong)kb.w1 << 15) + ((ulong)kb.w2 << 30) + ((ulong)kb.w3 << 45) + ((ulong)kb.w4 << 60);
  uint k_hi = kb.w4 >> 4;
  k_run(exp, k, k_hi, k_tab, shiftcount, 30, res, residues);
}

#define F15_PARAMS                                                                                       \
  uint exp, k_base5 k_base, __global const uint *k_tab, int shiftcount, uint8 b_in, __global uint *res, \
      int bit_max
#define F15_CALL(residues) f15_run(exp, k_base, k_tab, shiftcount, res, residues)

K_KERNEL(barrett15_75, (F15_PARAMS), F15_CALL)
K_KERNEL(barrett15_60, (F15_PARAMS), F15_CALL)
