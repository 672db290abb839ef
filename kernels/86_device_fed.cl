// Factoring kernels fed by the device sieve: "<kernel>_gs" for every family
// kernel, so a result record names the sieve that fed it.
//
// Arguments, the same for every family: 0 exp, 1 k_base (the family's
// encoding of the launch's first k), 2 k_tab (the sieve's survivor offsets),
// 3 shiftcount, 4 the family's power argument, 5 res, 6 the family's bit
// level (unused, as in the host-fed kernels), 7 ctrl (ctrl[0] survivors,
// ctrl[1] the pad offset, see 85_device_sieve.cl).
//
// The host does not know the survivor count, so it launches a fixed number of
// work items and each walks the table in strides of the whole launch; items
// past the count stop. The item holding the partial last vector fills it with
// the pad offset first (k_tab has room for VECTOR_SIZE - 1 more entries):
// every lane is then a candidate of the range or one that is never a factor,
// and no candidate is tested twice.

#define GS_FED(name, kb_type, run)                                                                            \
  __kernel void name##_gs(uint exp, kb_type k_base, __global uint* k_tab, int shiftcount, uint8 power,        \
                          __global uint* res, int bit_level, __global const uint* ctrl) {                     \
    const uint count = ctrl[0];                                                                               \
    const uint g = (uint)get_global_id(0) + (uint)get_global_id(1) * (uint)get_global_size(0);                \
    const uint stride = (uint)(get_global_size(0) * get_global_size(1)) * VECTOR_SIZE;                        \
    for (uint base = 0; base < count; base += stride) {                                                       \
      const uint j = base + g * VECTOR_SIZE;                                                                  \
      if (j >= count) break;                                                                                  \
      if (count - j < VECTOR_SIZE) {                                                                          \
        const uint pad = ctrl[1];                                                                             \
        for (uint t = count; t < j + VECTOR_SIZE; t++) k_tab[t] = pad;                                        \
      }                                                                                                       \
      run(exp, k_base, k_tab + base, shiftcount, res, 0);                                                     \
    }                                                                                                         \
  }

GS_FED(korvix_cl_71, k_base3, f24_run)
GS_FED(korvix_cl_63, k_base3, f24_run)
GS_FED(korvix_cl_barrett72, k_base3, f24_run)
GS_FED(korvix_cl_barrett79, k_base3, f32_run)
GS_FED(korvix_cl_barrett92, k_base3, f32_run)
GS_FED(korvix_cl_barrett79_ns, k_base3, f32_run)
GS_FED(barrett15_75, k_base5, f15_run)
GS_FED(barrett15_60, k_base5, f15_run)
