// 32-bit family: "korvix_cl_barrett79" (64-79), "korvix_cl_barrett92" (64-92)
// and "korvix_cl_barrett79_ns" (64-70).
//
// k_base comes as {k mod 2^32, k >> 32, 0} and factors go out as three 32-bit
// limbs, most significant first. m96 holds every odd f < 2^93 (bounds in
// 20_mont96.cl), which covers 2^92 and the end of a range's last block; work
// items whose candidates are all below 2^64 take m64.

static inline void f32_run(uint exp, k_base3 kb, __global const uint* k_tab, int shiftcount, __global uint* res,
                    __global uint* residues) {
  ulong k = (ulong)kb.w0 | ((ulong)kb.w1 << 32);
  k_run(exp, k, kb.w2, k_tab, shiftcount, 32, res, residues);
}

#define F32_PARAMS                                                                                      \
  uint exp, k_base3 k_base, __global const uint *k_tab, int shiftcount, uint8 b_preinit, __global uint *res, \
      int bit_min63
#define F32_CALL(residues) f32_run(exp, k_base, k_tab, shiftcount, res, residues)

K_KERNEL(korvix_cl_barrett79, (F32_PARAMS), F32_CALL)
K_KERNEL(korvix_cl_barrett92, (F32_PARAMS), F32_CALL)
K_KERNEL(korvix_cl_barrett79_ns, (F32_PARAMS), F32_CALL)
