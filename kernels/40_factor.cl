// The factoring kernels, one entry point per feed:
//
//   korvix_tf     host-fed: the host sieve's block of candidates in k_tab,
//                 VECTOR_SIZE entries per work item; the launch's work items
//                 cover the whole table.
//   korvix_tf_gs  device-fed (86_device_fed.cl): the survivors the device
//                 sieve left in k_tab, their count in ctrl[0] and the pad
//                 offset in ctrl[1] (85_device_sieve.cl).
//
// Both take the same arguments, in this order (the host binds them from one
// struct, factor_args in src/opencl/launch.hpp):
//   exp     the exponent, any odd value below 2^64 (the host's assignment
//           check is stricter)
//   k_base  the first k of the block or launch as three 32-bit limbs, least
//           significant first (the arithmetic takes k below 2^96), and in
//           limb 3 the launch's check tag: other than 0, one candidate of the
//           launch returns its residue in the tag's check slot of res
//   k_tab   candidate offsets: k = k_base + CLASS_STEP * k_tab[j]
//   res     factors: res[0] counts them, the first ten follow as three 32-bit
//           limbs each, most significant first (k_report in 30_engine.cl);
//           the check slots follow from word 32 (k_check_write)
//   ctrl    the control block: count and pad for the device-fed kernel; the
//           host-fed one reads none of it yet
//   f_base, f_step, loop_word, plan
//           what every candidate of the launch shares, worked out once per
//           launch by the host (plan_launch in src/opencl/launch.cpp; k_run
//           in 30_engine.cl reads them): f = f_base + n f_step, the family,
//           the exponent's loop word and the set-up's shifts; plan.s3 is
//           the host-fed launch's checked entry (K_NO_CHECK for none), the
//           device-fed one's hash that picks a survivor
// The name a result record shows ("korvix_cl_barrett79", "barrett15_75_gs",
// ...) is the host's label for the range, not a kernel of its own. With
// KORVIX_TEST_RESIDUES each has a twin "test_<name>" that takes one more
// argument, the residues buffer (k_store_residues in 30_engine.cl).
//
#define K_LAUNCH_ARGS uint4 f_base, uint4 f_step, ulong loop_word, uint8 plan
#define K_LAUNCH_VALUES f_base, f_step, loop_word, plan

static inline K_INLINE void k_tf_host(ulong exp, uint4 k_base, __global const uint* k_tab, __global uint* res,
                                      __global uint* residues, uint check, K_LAUNCH_ARGS) {
  k_run(exp, (ulong)k_base.s0 | ((ulong)k_base.s1 << 32), k_base.s2, f_base, f_step, loop_word, plan, k_tab, res,
        residues, check, k_base.s3);
}

__kernel void korvix_tf(ulong exp, uint4 k_base, __global const uint* k_tab, __global uint* res,
                        __global const uint* ctrl, K_LAUNCH_ARGS) {
  k_tf_host(exp, k_base, k_tab, res, 0, plan.s3, K_LAUNCH_VALUES);
}

#ifdef KORVIX_TEST_RESIDUES
__kernel void test_korvix_tf(ulong exp, uint4 k_base, __global const uint* k_tab, __global uint* res,
                             __global const uint* ctrl, K_LAUNCH_ARGS, __global uint* residues) {
  k_tf_host(exp, k_base, k_tab, res, residues, plan.s3, K_LAUNCH_VALUES);
}

#endif
