#ifdef CL_GPU_SIEVE
// Device sieve of one class: candidates k = k_min + CLASS_STEP*n (offsets n >= 0),
// f = 2*k*exp + 1.
//
// Primes: the first SV_PRIMES entries of the prime table (13 ... 84067), but
// only those below the exponent. Every candidate f is above 2*exp, so a prime
// below exp never equals the candidate it removes: a prime factor is never
// sieved out, only candidates with a small divisor.
//
// k_mult[j] (j < SV_PRIMES): the smallest offset n >= 0, relative to the
// current start of the class, with primes[j] | f; SV_UNUSED for a prime that
// takes no part (q >= exp, or q | exp so that q never divides f).
//
// Work split. korvix_cl_sieve_init: every work item of the whole range takes
// the primes j = id, id + W, ... (W = all work items, no cooperation needed).
// korvix_cl_sieve: only work-group (0, 0) works, since the block is one
// ordered sequence and work-groups cannot wait for each other; its L items
// sieve segments of SV_SEGMENT offsets in local memory, each item crossing
// off the multiples of primes j = lid, lid + L, ..., then each item counts
// the survivors of its own slice of the segment, a prefix sum gives every
// slice its place in ktab, and the items write their survivors in order.
// When the block is full, k_mult is moved to the first unconsumed offset, so
// the next launch continues the class where this one stopped.
//
// savestate: [0] offsets consumed, [1] primes taking part, [2] the largest
// of them, [3] offsets written to ktab.

#define SV_PRIMES 8192
#define SV_SEGMENT 16384
#define SV_MAX_ITEMS 256
#define SV_UNUSED 0xFFFFFFFFu

__kernel void korvix_cl_sieve_init(const ulong exp, const ulong k_min, __global const uint* primes,
                                   __global uint* k_mult, const int unused) {
  const uint w = (uint)(get_global_size(0) * get_global_size(1));
  const uint id = (uint)(get_global_id(0) + get_global_id(1) * get_global_size(0));
  for (uint j = id; j < SV_PRIMES; j += w) {
    const uint q = primes[j];
    const ulong e = exp % q;
    if (q >= exp || e == 0) {
      k_mult[j] = SV_UNUSED;
      continue;
    }
    k_mult[j] = k_first_hit(exp, k_min, q, k_step_inverse(exp, q));
  }
}

__kernel void korvix_cl_sieve(__global uint* ktab, __global const uint* primes, __global uint* k_mult,
                              const uint threads_per_grid, __global uint* savestate) {
  __local uchar flags[SV_SEGMENT];
  __local uint counts[SV_MAX_ITEMS];
  __local uint biggest[SV_MAX_ITEMS];
  __local uint total_l, last_l;

  if (get_group_id(0) != 0 || get_group_id(1) != 0) return;
  const uint lid = (uint)get_local_id(0);
  const uint items = (uint)get_local_size(0);
  const uint slice = (SV_SEGMENT + items - 1) / items;
  const uint lo = min(lid * slice, (uint)SV_SEGMENT);
  const uint hi = min(lo + slice, (uint)SV_SEGMENT);

  uint found = 0, start = 0, consumed = 0;
  while (threads_per_grid > 0) {
    for (uint i = lid; i < SV_SEGMENT; i += items) flags[i] = 1;
    barrier(CLK_LOCAL_MEM_FENCE);
    // Every writer stores the same 0 and nobody reads before the barrier.
    for (uint j = lid; j < SV_PRIMES; j += items) {
      uint o = k_mult[j];
      if (o == SV_UNUSED) continue;
      const uint q = primes[j];
      for (; o < SV_SEGMENT; o += q) flags[o] = 0;
      k_mult[j] = o - SV_SEGMENT;
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    uint c = 0;
    for (uint i = lo; i < hi; i++) c += flags[i];
    counts[lid] = c;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0) {
      uint run = 0;
      for (uint i = 0; i < items; i++) {
        const uint t = counts[i];
        counts[i] = run;
        run += t;
      }
      total_l = run;
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    const uint total = total_l;
    uint idx = found + counts[lid];
    for (uint i = lo; i < hi && idx < threads_per_grid; i++) {
      if (!flags[i]) continue;
      ktab[idx] = start + i;
      if (idx == threads_per_grid - 1) last_l = start + i;
      idx++;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (threads_per_grid - found <= total) {
      consumed = last_l + 1;
      break;
    }
    found += total;
    start += SV_SEGMENT;
  }

  // Offsets are now relative to start + SV_SEGMENT; rebase them on consumed.
  const uint back = start + SV_SEGMENT - consumed;
  uint used = 0, top = 0;
  for (uint j = lid; j < SV_PRIMES; j += items) {
    const uint o = k_mult[j];
    if (o == SV_UNUSED) continue;
    const uint q = primes[j];
    if (threads_per_grid > 0) k_mult[j] = (o + back) % q;
    used++;
    top = max(top, q);
  }
  counts[lid] = used;
  biggest[lid] = top;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lid == 0) {
    for (uint i = 1; i < items; i++) {
      used += counts[i];
      top = max(top, biggest[i]);
    }
    savestate[0] = consumed;
    savestate[1] = used;
    savestate[2] = top;
    savestate[3] = threads_per_grid;
  }
}
#endif
