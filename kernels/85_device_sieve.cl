// Device sieve that feeds the factoring kernels.
//
// A class is the row of candidates k = k_class + CLASS_STEP n, f = 2 k exp + 1. The
// host walks it in launches of at most GPUSieveSize candidates; a launch
// starts at k_start (its n = 0) and covers n_total candidates. Per launch:
//
//   korvix_gs_start   one work item per prime: the launch's first hit
//                     start[i] = the smallest n >= 0 with q_i | f, from the
//                     inverse of 2 CLASS_STEP exp mod q_i that korvix_gs_prepare
//                     computed once per exponent; item 0 also clears the
//                     survivor count and stores the pad offset (below).
//   korvix_gs_sieve   the launch's segments of seg_bits candidates, each
//                     sieved by one work-group in local memory as a bit array;
//                     groups take segments seg = group, group + groups, ...
//                     A prime's first hit in a segment that starts at n0 is
//                     (start - n0) mod q: one reduction, no inverse. Survivors
//                     leave compacted: the group's items count the bits of
//                     their slices, a scan gives each slice its place and one
//                     atomic add per segment places the segment in `out`.
//
// `out` holds survivor offsets n relative to k_start in increasing order
// within a segment; segments land in whatever order their groups finish. The
// device-fed factoring kernel (40_factor.cl) reads the count from ctrl[0].
//
// Only primes below the exponent take part (the host passes that count): a
// prime q >= 2 exp + 1 could be a factor itself, and one below exp never is,
// since every candidate is at least 2 exp + 1 and every prime factor of
// 2^exp - 1 is 1 mod 2 exp.
//
// Pad: the factoring kernels test VECTOR_SIZE candidates per work item, so
// the last vector of a launch is filled up with a candidate that can never be
// a factor: the launch's first n with 13 | f. If 13 divided f and f divided
// 2^exp - 1, then 2^exp = 1 mod 13, so 12 would divide exp, which no prime
// exponent does; if f divided (2^exp + 1)/3, then 2^exp = -1 mod 13, and 12
// would divide 2 exp, which no odd exponent does. It lies inside the launch unless the launch is shorter than
// 13 candidates; then it is at most 12 steps beyond, still never reported.
//
// Mask primes (one-item groups): the smallest primes hit nearly every word,
// so their hits come from repeating word patterns instead. Word x of the
// pattern of q clears the bits j with (32 x + j) mod q = 0; it repeats every
// q words and is stored for q + 16 words, so sixteen words load at once from
// any phase. Segment word w takes pattern word (w + c) mod q with
// c = -o / 32 mod q for the segment's first hit o.
//
// Crossing off: several work items of a group may clear bits of one word, so
// they use atomic_and on local memory; a group of one work item (the shape
// for CPU drivers, where a group runs on one core and local memory is plain
// cache-resident memory) clears with plain stores. In a group of many items
// the primes below seg_bits / items are shared by all items; their first hits
// in a segment are found once, a batch of GS_SHARED_BATCH primes at a time,
// and kept in local memory, so the items do not each repeat that reduction.

// Primes below this are crossed off a word at a time on one-item groups.
#define GS_STRIDE_LIMIT 2048u
#define GS_MASK_SPAN 16u  // words ANDed at once from a pattern
#define GS_NIBBLES ((uint8)(0u, 4u, 8u, 12u, 16u, 20u, 24u, 28u))
#define GS_SHARED_BATCH 256u  // shared primes whose first hits sit in local memory at once

__kernel void korvix_gs_prepare(ulong exp, __global const uint* primes, uint count, __global uint* inv) {
  uint i = (uint)get_global_id(0);
  if (i >= count) return;
  uint q = primes[i];
  inv[i] = k_step_inverse(exp, q);
}

__kernel void korvix_gs_start(ulong exp, ulong k_start, __global const uint* primes, __global const uint* inv,
                              uint count, __global uint* start, __global uint* ctrl) {
  uint i = (uint)get_global_id(0);
  if (i == 0u) {
    ctrl[0] = 0u;
    ctrl[1] = k_first_hit(exp, k_start, 13u, k_step_inverse(exp, 13u));
  }
  if (i < count) start[i] = k_first_hit(exp, k_start, primes[i], inv[i]);
}

// n mod q for n < 2^32 from recip = floor((2^32 - 1) / q): the estimate is
// the quotient or one less.
inline uint gs_mod(uint n, uint q, uint recip) {
  uint r = n - mul_hi(n, recip) * q;
  return r >= q ? r - q : r;
}

// Clears the bits o, o + step, ... below len, two a turn (on a graphics card
// the loop's own instructions cost as much as the clearing). Atomic: other
// items of the group clear bits of the same words.
inline void gs_cross_shared(__local uint* bits, uint o, uint step, uint len) {
  uint o2 = o + step;
  for (; o2 < len; o2 += 2u * step) {
    const uint o1 = o2 - step;
    atomic_and(&bits[o1 >> 5], ~(1u << (o1 & 31u)));
    atomic_and(&bits[o2 >> 5], ~(1u << (o2 & 31u)));
  }
  o = o2 - step;
  if (o < len) atomic_and(&bits[o >> 5], ~(1u << (o & 31u)));
}

// Clears the n bits o, o + step, ..., four a turn, the last n mod 4 without
// a loop.
inline void gs_clear(__local uint* bits, uint o) {
  atomic_and(&bits[o >> 5], ~(1u << (o & 31u)));
}
inline void gs_cross_run(__local uint* bits, uint o, uint step, uint n) {
  for (; n >= 4u; n -= 4u, o += 4u * step) {
    gs_clear(bits, o);
    gs_clear(bits, o + step);
    gs_clear(bits, o + 2u * step);
    gs_clear(bits, o + 3u * step);
  }
  if (n & 2u) {
    gs_clear(bits, o);
    gs_clear(bits, o + step);
    o += 2u * step;
  }
  if (n & 1u) gs_clear(bits, o);
}

// bits: seg_bits / 32 words; scan: one word per work item and one more.
// seg_bits is a multiple of 32. total (two words, low first) counts the
// survivors of every launch of the class.
__kernel void korvix_gs_sieve(__global const uint* primes, uint count, __global const uint* start, uint n_total,
                              uint seg_bits, __global uint* out, __global uint* ctrl, __local uint* bits,
                              __local uint* scan, __global const uint* recip, __global uint* total, uint mask_count,
                              __global const uint* masks, __global const uint* mask_inv) {
  const uint lid = (uint)get_local_id(0), items = (uint)get_local_size(0);
  const uint groups = (uint)get_num_groups(0);
  const uint words = seg_bits >> 5;
  const uint segments = (uint)(((ulong)n_total + seg_bits - 1u) / seg_bits);
  // each item's slice of words for the survivor count
  const uint per_item = (words + items - 1u) / items;
  const uint w_begin = min(lid * per_item, words), w_end = min(w_begin + per_item, words);
  // the primes are sorted: those below shared_limit come first
  const uint shared_limit = seg_bits / items;
  uint n_shared = 0;
  if (items > 1u) {
    uint hi = count;
    while (n_shared < hi) {
      const uint mid = (n_shared + hi) >> 1;
      if (primes[mid] < shared_limit)
        n_shared = mid + 1u;
      else
        hi = mid;
    }
  }
  // a batch of shared primes: (first hit in the segment, q), and where each
  // prime's hits begin in the batch's row of hits (first[m]: all of them)
  __local uint2 hits[GS_SHARED_BATCH];
  __local uint first[GS_SHARED_BATCH + 1u];

  // byte_pos[b]: the positions of the set bits of b, a nibble each, lowest
  // first (one-item groups extract bytes at a time)
  __local uint byte_pos[256];
  for (uint b = lid; items == 1u && b < 256u; b++) {
    uint packed = 0, c = 0;
    for (uint t = 0; t < 8u; t++)
      if ((b >> t) & 1u) packed |= t << (4u * c++);
    byte_pos[b] = packed;
  }
  barrier(CLK_LOCAL_MEM_FENCE);

  for (uint seg = (uint)get_group_id(0); seg < segments; seg += groups) {
    const uint n0 = seg * seg_bits;
    const uint len = min(seg_bits, n_total - n0);

    // all alive, except positions past the launch's end
    for (uint w = lid; w < words; w += items) {
      uint first = w << 5;
      bits[w] = first + 32u <= len ? 0xFFFFFFFFu : (first >= len ? 0u : (0xFFFFFFFFu >> (32u - (len - first))));
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    if (items == 1u) {
      uint i = 0;
      const uint mask_end = min(count, mask_count);
      __global const uint* pat = masks;
      for (; i < mask_end; pat += primes[i] + GS_MASK_SPAN, i++) {
        const uint q = primes[i], s = start[i], r = gs_mod(n0, q, recip[i]);
        const uint o = s >= r ? s - r : s + q - r;
        const uint t = (uint)(((ulong)o * mask_inv[i]) % q);
        uint x = t == 0u ? 0u : q - t;
        const uint step = GS_MASK_SPAN % q;
        uint w = 0;
        for (; w + GS_MASK_SPAN <= words; w += GS_MASK_SPAN) {
          vstore16(vload16(0, bits + w) & vload16(0, pat + x), 0, bits + w);
          x += step;
          x = x >= q ? x - q : x;
        }
        for (uint j = 0; w < words; w++, j++) bits[w] &= pat[x + j];
      }
      // Small primes by word stride: the hits o + j q, o + j q + 32 q, ...
      // share one bit position, so each of the 32 passes clears one constant
      // mask in every q-th word. Bits past len are already clear.
      for (; i < count && primes[i] < GS_STRIDE_LIMIT; i++) {
        const uint q = primes[i], s = start[i], r = gs_mod(n0, q, recip[i]);
        const uint o = s >= r ? s - r : s + q - r;
        for (uint j = 0; j < 32u; j++) {
          const uint h = o + j * q;
          const uint mask = ~(1u << (h & 31u));
          for (uint w = h >> 5; w < words; w += q) bits[w] &= mask;
        }
      }
      for (; i < count; i++) {
        const uint q = primes[i], s = start[i], r = gs_mod(n0, q, recip[i]);
        for (uint o = s >= r ? s - r : s + q - r; o < len; o += q) bits[o >> 5] &= ~(1u << (o & 31u));
      }
    } else {
      // Primes that hit a segment more often than there are items (shared
      // primes): their hits, prime after prime, form one row that the items
      // split into equal runs, so an item pays a prime's set-up only for the
      // few primes its run touches. Larger primes go one per item; either way
      // the items finish together.
      uint b = 0;
      do {
        const uint m = min(GS_SHARED_BATCH, n_shared - b);
        for (uint t = lid; t < m; t += items) {
          const uint q = primes[b + t], s = start[b + t], rc = recip[b + t], r = gs_mod(n0, q, rc);
          const uint o = s >= r ? s - r : s + q - r;
          hits[t] = (uint2)(o, q);
          // hits o, o + q, ... below len: 1 + (len - 1 - o) / q of them
          uint c = 0;
          if (o < len) {
            const uint d = len - 1u - o;
            c = mul_hi(d, rc);
            c += d - c * q >= q ? 2u : 1u;
          }
          first[t + 1u] = c;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        if (lid == 0u) {
          uint sum = 0;
          first[0] = 0;
          for (uint t = 1; t <= m; t++) {
            sum += first[t];
            first[t] = sum;
          }
        }
        barrier(CLK_LOCAL_MEM_FENCE);
        // this item's run [a, e) of the batch's first[m] hits
        const uint all = first[m], per = (all + items - 1u) / items;
        uint a = min(lid * per, all);
        const uint e = min(a + per, all);
        // the last prime t whose hits begin at or before a
        uint t = 0;
        for (uint hi = m; t + 1u < hi;) {
          const uint mid = (t + hi) >> 1;
          if (first[mid] <= a)
            t = mid;
          else
            hi = mid;
        }
        for (; a < e; t++) {
          const uint2 h = hits[t];
          const uint next = min(first[t + 1u], e);
          // hits a - first[t] to next - first[t] - 1 of prime t (none when
          // the prime misses a short segment)
          gs_cross_run(bits, h.x + (a - first[t]) * h.y, h.y, next - a);
          a = next;
        }
        b += GS_SHARED_BATCH;
        // the next batch overwrites hits and first
        if (b < n_shared) barrier(CLK_LOCAL_MEM_FENCE);
      } while (b < n_shared);
      for (uint i = n_shared + lid; i < count; i += items) {
        const uint q = primes[i], s = start[i], r = gs_mod(n0, q, recip[i]);
        gs_cross_shared(bits, s >= r ? s - r : s + q - r, q, len);
      }
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    uint alive = 0;
    for (uint w = w_begin; w < w_end; w++) alive += popcount(bits[w]);
    scan[lid] = alive;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0u) {
      uint sum = 0;
      for (uint t = 0; t < items; t++) {
        uint c = scan[t];
        scan[t] = sum;
        sum += c;
      }
      scan[items] = atomic_add(&ctrl[0], sum);
      if (atomic_add(&total[0], sum) + sum < sum) atomic_inc(&total[1]);
    }
    barrier(CLK_LOCAL_MEM_FENCE);

    uint pos = scan[items] + scan[lid];
    if (items == 1u) {
      // A byte's survivors go out as one store of eight lanes (positions from
      // the table, the lanes past its count overwritten by the next byte), as
      // long as eight more survivors follow; the last few one by one.
      const uint end = pos + alive;
      for (uint w = w_begin; w < w_end; w++) {
        const uint v = bits[w];
        for (uint by = 0; by < 32u; by += 8u) {
          uint b = (v >> by) & 255u;
          const uint at = n0 + (w << 5) + by;
          if (end - pos >= 8u) {
            vstore8((uint8)(at) + (((uint8)(byte_pos[b]) >> GS_NIBBLES) & 15u), 0, out + pos);
            pos += popcount(b);
          } else {
            for (; b != 0u; b &= b - 1u) out[pos++] = at + popcount((b & (0u - b)) - 1u);
          }
        }
      }
    } else {
      // On a graphics card eight scattered stores per byte cost more than a
      // turn per survivor: a word's set bits go out one by one, lowest first.
      for (uint w = w_begin; w < w_end; w++) {
        // highest first, from the word's end back: the position of the highest
        // bit is one instruction where the lowest takes three
        uint v = bits[w];
        const uint at = n0 + (w << 5);
        pos += popcount(v);
        for (uint p = pos; v != 0u;) {
          const uint j = 31u - clz(v);
          out[--p] = at + j;
          v ^= 1u << j;
        }
      }
    }
    // the next segment reuses bits and scan
    barrier(CLK_LOCAL_MEM_FENCE);
  }
}
