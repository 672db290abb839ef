// 24-bit family: "korvix_cl_71" (bit levels 61-72), "korvix_cl_63" (f < 2^64)
// and "korvix_cl_barrett72" (63/64-70).
//
// k_base comes as 24-bit limbs (k mod 2^24, k >> 24 mod 2^24, k >> 48) and
// factors go out as 24-bit limbs, most significant first; the top word holds
// f >> 48, exact for f < 2^80. The arithmetic is m64 below 2^64 (valid for
// every odd f < 2^64) and m96 above (valid up to 2^93), so these kernels are
// exact over their whole ranges with room beyond 2^72. The 24-bit layout only
// fixes the interface: wider limbs are faster on CPUs and GPUs alike (the GPU
// shape, 32-bit limbs, lives under k_run and leaves the interface as it is).

static inline void f24_run(uint exp, k_base3 kb, __global const uint* k_tab, int shiftcount, __global uint* res,
                    __global uint* residues) {
  // k >> 48 of a 64-bit k is below 2^16; anything above spills past bit 63
  ulong k = (ulong)kb.w0 + ((ulong)kb.w1 << 24) + ((ulong)kb.w2 << 48);
  uint k_hi = kb.w2 >> 16;
  k_run(exp, k, k_hi, k_tab, shiftcount, 24, res, residues);
}

#define F24_PARAMS uint exp, k_base3 k_base, __global const uint *k_tab, int shiftcount, uint8 b_preinit, __global uint *res
#define F24_CALL(residues) f24_run(exp, k_base, k_tab, shiftcount, res, residues)

K_KERNEL(korvix_cl_71, (F24_PARAMS), F24_CALL)
K_KERNEL(korvix_cl_63, (F24_PARAMS), F24_CALL)
K_KERNEL(korvix_cl_barrett72, (F24_PARAMS, int bit_min63), F24_CALL)
