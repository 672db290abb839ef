// The device-fed factoring kernel korvix_tf_gs: the arguments of korvix_tf
// (40_factor.cl), the candidates from the device sieve.
//
// The device-fed kernel does not know the survivor count when it is
// launched, so it runs a fixed number of work items and each walks the table
// in strides of the whole launch; items past the count stop. The item holding
// the partial last vector fills it with the pad offset first (k_tab has room
// for VECTOR_SIZE - 1 more entries): every lane is then a candidate of the
// range or one that is never a factor, and no candidate is tested twice.

static inline void k_tf_device(ulong exp, uint4 k_base, __global uint* k_tab, __global uint* res,
                               __global const uint* ctrl, __global uint* residues, K_LAUNCH_ARGS) {
  const uint stored = ctrl[0];
  const uint g = (uint)get_global_id(0) + (uint)get_global_id(1) * (uint)get_global_size(0);
  const uint stride = (uint)(get_global_size(0) * get_global_size(1)) * VECTOR_SIZE;
  // the checked entry is a survivor; a launch without any checks its pad
  // alone (as one entry of pad), so a launch with a tag always returns a
  // residue; one call of k_run, which the compilers then keep inline
  uint count = stored, check = K_NO_CHECK;
  if (k_base.s3 != 0u) {
    count = max(stored, 1u);
    check = k_check_entry(plan.s3, stored);
  }
  for (uint base = 0; base < count; base += stride) {
    const uint j = base + g * VECTOR_SIZE;
    if (j >= count) break;
    if (count - j < VECTOR_SIZE || j >= stored) {
      const uint pad = ctrl[1];
      for (uint t = max(stored, j); t < j + VECTOR_SIZE; t++) k_tab[t] = pad;
    }
    // residues are indexed by the work item, so a twin's launch covers the
    // table in one stride
    k_tf_host(exp, k_base, k_tab + base, res, residues, check - base, K_LAUNCH_VALUES);
  }
}

__kernel void korvix_tf_gs(ulong exp, uint4 k_base, __global uint* k_tab, __global uint* res,
                           __global const uint* ctrl, K_LAUNCH_ARGS) {
  k_tf_device(exp, k_base, k_tab, res, ctrl, 0, K_LAUNCH_VALUES);
}

#ifdef KORVIX_TEST_RESIDUES
__kernel void test_korvix_tf_gs(ulong exp, uint4 k_base, __global uint* k_tab, __global uint* res,
                                __global const uint* ctrl, K_LAUNCH_ARGS, __global uint* residues) {
  k_tf_device(exp, k_base, k_tab, res, ctrl, residues, K_LAUNCH_VALUES);
}
#endif
