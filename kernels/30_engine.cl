// The test of one work item's candidates, shared by every family.
//
// Lane i of work item g tests entry j = g * VECTOR_SIZE + i of k_tab:
// k = k_base + CLASS_STEP * k_tab[j], f = 2 * k * exp + 1, and f divides 2^exp - 1
// when 2^exp mod f = 1. The exponent is split as exp = V * 2^s + (exp mod 2^s):
// x = 2^V mod f first, then for each of the s low bits, high to low, x = x^2
// and x = 2x when the bit is set (m64_step, m96_step). Any split gives the same residue; the
// kernels choose V = the top five bits of exp rather than the host's
// pre-initialised power (V >= bit_max), since in Montgomery form a small
// power costs one or two reduction steps and each step costs about what the
// squaring it would save does, so the host passes no pre-initialised power.
//
// A launch runs one shape for all its candidates, the 64-bit one when every
// f of the launch is below 2^64 and the 96-bit one otherwise, chosen by the
// host (K_LAUNCH_*): every branch on it is uniform, and the loops branch only
// on the exponent's bits, the same in every lane. Lanes with f = 1 or f >=
// 2^92 are outside the arithmetic's bounds and never report a factor (the
// kernel table's ranges end at 2^92; the doubling folded into the square
// needs the room, 20_mont96.cl).

#if VECTOR_SIZE == 1
#define k_vstore(v, p) (*(p) = (v))
#else
#define k_vstore(v, p) K_PASTE(vstore, VECTOR_SIZE)(v, 0, p)
#endif

// f = 2 * k * exp + 1 as four 32-bit limbs, k = (k_lo, k_hi) < 2^96 and exp
// < 2^64. The product is exact up to 2^127; f3 also collects every bit above
// it, so f3 == 0 exactly when f < 2^128 (the bounds test needs no more).
// With SMALL_EXP, exponents below 2^31 multiply by 2 * exp in one pass; larger
// ones take the general path, so the hint never changes a result.
static inline void k_form_f(ulong exp, k_u64 klo, k_u32 khi, k_u32* f0, k_u32* f1, k_u32* f2, k_u32* f3) {
  k_u32 k0 = k_lo(klo), k1 = k_hi(klo);
#ifdef SMALL_EXP
  if (exp < 0x80000000ul) {
    uint e2 = (uint)exp << 1;
    k_u64 p = k_mul_s(k0, e2) + 1ul;
    *f0 = k_lo(p);
    p = k_mul_s(k1, e2) + (p >> 32);
    *f1 = k_lo(p);
    p = k_mul_s(khi, e2) + (p >> 32);
    *f2 = k_lo(p);
    *f3 = k_hi(p);
    return;
  }
#endif
  uint e0 = (uint)exp, e1 = (uint)(exp >> 32);
  k_u64 p = k_mul_s(k0, e0);
  k_u32 g0 = k_lo(p);
  p = k_mul_s(k1, e0) + (p >> 32);
  k_u32 g1 = k_lo(p);
  p = k_mul_s(khi, e0) + (p >> 32);
  k_u32 g2 = k_lo(p), g3 = k_hi(p), g4 = (k_u32)(0u);
  // the exponent's high word, the same in every lane: a second row only for
  // exponents of 2^32 and more (each a * b + c + d stays below 2^64)
  if (e1 != 0u) {
    p = k_mul_s(k0, e1) + k_cvt_u64(g1);
    g1 = k_lo(p);
    p = k_mul_s(k1, e1) + k_cvt_u64(g2) + (p >> 32);
    g2 = k_lo(p);
    p = k_mul_s(khi, e1) + k_cvt_u64(g3) + (p >> 32);
    g3 = k_lo(p);
    g4 = k_hi(p);
  }
  *f0 = (g0 << 1) | 1u;
  *f1 = (g1 << 1) | (g0 >> 31);
  *f2 = (g2 << 1) | (g1 >> 31);
  *f3 = (g3 << 1) | (g2 >> 31) | (g3 >> 31) | g4;
}

// Adds one factor to res: word 0 counts every factor, the first ten are
// stored as three 32-bit limbs, most significant first.
static inline void k_report(__global uint* res, uint f0, uint f1, uint f2) {
  uint c = atomic_inc(&res[0]);
  if (c >= 10u) return;
  res[1 + 3 * c] = f2;
  res[2 + 3 * c] = f1;
  res[3 + 3 * c] = f0;
}

// The residue that makes f a factor, one test per family: 1 for 2^exp - 1,
// and f - 1 for (2^exp + 1)/3 in a build with FACTOR_IS_MINUS_ONE (f is odd,
// so f - 1 is f with its low bit cleared). The residues are fully reduced, so
// either comparison is exact. The lanes outside the bounds, f = 1 and the
// device feed's pad are ruled out in k_run for both.
#ifdef FACTOR_IS_MINUS_ONE
#define k_is_factor64(x, f) k_mask64((x) == ((f) ^ 1ul))
#define k_is_factor96(r0, r1, r2, f0, f1, f2) \
  (k_mask32((r0) == ((f0) ^ 1u)) & k_mask32((r1) == (f1)) & k_mask32((r2) == (f2)))
#else
#define k_is_factor64(x, f) k_mask64((x) == 1ul)
#define k_is_factor96(r0, r1, r2, f0, f1, f2) (k_mask32((r0) == 1u) & k_mask32(((r1) | (r2)) == 0u))
#endif

// The exponent loop over the loop word e (the exponent's low bits
// left-aligned above a stop bit, k_run): each step shifts the next bit out of
// the top, the loop ends when the stop bit is there, and each step applies
// the bit of the step before (b), the last bit coming in after the loop. On
// graphics cards a 64-bit shift and compare cost two or three instructions
// where 32-bit ones cost one each, a step or two in 20 to 40 on sm_86; so
// once the word's low half is clear (at once for every exponent below 2^36,
// whose low bits and stop bit fit the high half) the loop goes on in that
// half alone. The steps before it run only for wider exponents. NVIDIA's
// shape only: AMD's scalar unit runs the loop control beside the arithmetic
// (k_uniform64), and the second copy of each step there makes llc keep k_run
// out of line.
#ifdef NVIDIA_SHAPE
#define K_EXP_LOOP(e, b, STEP)                \
  do {                                        \
    for (; (uint)(e) != 0u; (e) <<= 1) {      \
      STEP;                                   \
      (b) = (uint)((e) >> 63);                \
    }                                         \
    uint w_ = (uint)((e) >> 32);              \
    for (; w_ != 0x80000000u; w_ <<= 1) {     \
      STEP;                                   \
      (b) = w_ >> 31;                         \
    }                                         \
  } while (0)
#else
#define K_EXP_LOOP(e, b, STEP)                  \
  do {                                          \
    for (; (e) != K_SIGN64; (e) <<= 1) {        \
      STEP;                                     \
      (b) = (uint)((e) >> 63);                  \
    }                                           \
  } while (0)
#endif

// Lane residues and shapes for the test twins: the residue's three 32-bit
// limbs, least significant first, and the shape used (64 or 96; 0 for a lane
// outside the bounds).
static inline void k_store_residues(__global uint* residues, uint g, k_u32 r0, k_u32 r1, k_u32 r2, k_u32 shape) {
  uint a0[VECTOR_SIZE], a1[VECTOR_SIZE], a2[VECTOR_SIZE], a3[VECTOR_SIZE];
  k_vstore(r0, a0);
  k_vstore(r1, a1);
  k_vstore(r2, a2);
  k_vstore(shape, a3);
  for (int i = 0; i < VECTOR_SIZE; i++) {
    __global uint* o = residues + 4 * (g * VECTOR_SIZE + i);
    o[0] = a0[i];
    o[1] = a1[i];
    o[2] = a2[i];
    o[3] = a3[i];
  }
}

// A launch's check (the slots after the factor words of res, laid out in
// src/common/result_layout.hpp): the work item that holds entry `check` of
// its table writes that entry's offset, the arithmetic used and its residue
// into slot tag mod 16, so the host can recompute the residue with its own
// arithmetic. One work item per launch gets here; the tag goes last.
static inline void k_check_write(__global uint* res, uint tag, uint check, k_u32 n, k_u32 r0, k_u32 r1, k_u32 r2,
                                 k_u32 shape) {
  uint an[VECTOR_SIZE], a0[VECTOR_SIZE], a1[VECTOR_SIZE], a2[VECTOR_SIZE], as[VECTOR_SIZE];
  k_vstore(n, an);
  k_vstore(r0, a0);
  k_vstore(r1, a1);
  k_vstore(r2, a2);
  k_vstore(shape, as);
  const uint i = check % VECTOR_SIZE;
  __global uint* o = res + 32u + 8u * (tag % 16u);
  o[1] = check;
  o[2] = an[i];
  o[3] = as[i];
  o[4] = a0[i];
  o[5] = a1[i];
  o[6] = a2[i];
  o[0] = tag;
}

// The device-fed launch's checked entry among its m survivors, from the
// host's hash of the launch (plan.s3), so the checked lane and work item
// move from launch to launch.
static inline uint k_check_entry(uint hash, uint m) { return (uint)(((ulong)hash * m) >> 32); }

// The launch's family (plan.s0), the same for every candidate of a launch:
// the host chooses it from the launch's smallest and largest f
// (plan_launch in src/opencl/launch.cpp), so no work item chooses and
// every branch on it is uniform. A launch that spans a family's bound runs
// in the wider family, whose bounds hold every f below its own.
#define K_LAUNCH_96_CHECKED 0u  // three limbs, f from k and each lane held to the bounds
#define K_LAUNCH_96 1u          // three limbs, 3 <= f < 2^92
#define K_LAUNCH_64 2u          // 64-bit lanes, 3 <= f < 2^64
#define K_LAUNCH_60 3u          // 64-bit lanes, values below 2f: 3 <= f < 2^60

// The whole test of one work item. residues is 0 in the real kernels; the
// test twins pass a buffer of four words per entry (k_store_residues). The
// work item holding entry `check` also writes the launch's check
// (k_check_write); K_NO_CHECK is no entry.
//
// What every candidate of the launch shares comes from the host, worked out
// once per launch: f = f_base + n f_step (f_base = 2 k_base exp + 1, f_step
// = 2 CLASS_STEP exp, their floats in limb 3), the exponent's low bits as
// the loop word, and the plan: s0 the family, s1 trips of s2 bits of the
// set-up's shift from 2^b (the limbs s4..s6) to the Montgomery form of 2^V,
// s7 the float 2^s2 (1 - 2^-20) that scales its estimates, s3 the check.
#define K_NO_CHECK 0xFFFFFFFFu
// Each kernel calls k_run once, and kept inline its uniform values stay
// where the kernel has them (a call costs NVIDIA's shape a dozen
// instructions per candidate, AMD's its scalar loop control); llc-14 cannot
// allocate AMD's registers for the device-fed kernel with sixteen lanes
// inlined, and there the compilers choose.
#if defined(__AMDGCN__) && VECTOR_SIZE == 16
#define K_INLINE
#else
#define K_INLINE __attribute__((always_inline))
#endif
static inline K_INLINE void k_run(ulong exp, ulong kb_lo, uint kb_hi, uint4 fb, uint4 fs,
                                                        ulong loop_word, uint8 plan, __global const uint* k_tab,
                                                        __global uint* res, __global uint* residues, uint check,
                                                        uint tag) {
  uint g = (uint)get_global_id(0) + (uint)get_global_id(1) * (uint)get_global_size(0);
  k_u32 n = k_vload(g, k_tab);
  const uint family = plan.s0, trips = plan.s1, sh = plan.s2;
  const float scale = as_float(plan.s7);
  // f in single precision for the set-up's quotient estimates: float(f_base)
  // + float(n) float(f_step), three roundings to nearest (n f_step and f_base
  // are each at most f), within 3 * 2^-24 of f (the bounds of m64_shl and
  // m96_shl count that much)
  k_f32 fl;
  // the exponent's low bits left-aligned above a stop bit (K_EXP_LOOP)
  ulong e = loop_word;
  uint b = 0u;

  if (family >= K_LAUNCH_64) {
    // f = f_base + n f_step < 2^64 for every entry (the host's bound on the
    // launch's largest entry), so the sum modulo 2^64 is f itself
    k_u64 f = k_mul_s(n, fs.s0) + (k_cvt_u64(n * fs.s1) << 32) + (((ulong)fb.s1 << 32) | fb.s0);
    m64_mod m = m64_setup(f);
    fl = k_cvt_f32(n) * as_float(fs.s3) + as_float(fb.s3);
    k_u64 x = m64_pow2(&m, fl, scale, ((ulong)plan.s5 << 32) | plan.s4, trips, sh);
    if (family == K_LAUNCH_60) {
      // below 2^60 every lane keeps its values below 2f
      K_EXP_LOOP(e, b, x = m64_step_lazy(&m, x, b));
      x = x << b;
    } else {
      K_EXP_LOOP(e, b, x = m64_step(&m, x, b));
      x = m64_last(&m, x, b);
    }
    x = m64_value(&m, x);
    // f >= 3 here: k_base >= 1 (the host's bound)
    k_u64 factor = k_is_factor64(x, f);
    if (residues) k_store_residues(residues, g, k_lo(x), k_hi(x), (k_u32)(0u), (k_u32)(64u));
    if (check / VECTOR_SIZE == g) k_check_write(res, tag, check, n, k_lo(x), k_hi(x), (k_u32)(0u), (k_u32)(64u));
    if (k_any(factor != 0ul)) {
      ulong bf[VECTOR_SIZE], b0[VECTOR_SIZE];
      k_vstore(factor, bf);
      k_vstore(f, b0);
      for (int i = 0; i < VECTOR_SIZE; i++)
        if (bf[i]) k_report(res, (uint)b0[i], (uint)(b0[i] >> 32), 0u);
    }
    return;
  }

  k_u32 f0, f1, f2, in_bounds;
  if (family == K_LAUNCH_96) {
    // f = f_base + n f_step < 2^92 for every entry (the host's bound): the
    // low words of n f_step plus f_base with their carries; each a * b + c +
    // d stays below 2^64, and the top word is exact since f is below 2^96
    k_u64 p = k_mul_s(n, fs.s0) + (ulong)fb.s0;
    f0 = k_cvt_u32(p);
    p = k_mul_s(n, fs.s1) + (ulong)fb.s1 + (p >> 32);
    f1 = k_cvt_u32(p);
    f2 = n * fs.s2 + fb.s2 + k_hi(p);
    in_bounds = (k_u32)(0xFFFFFFFFu);
    fl = k_cvt_f32(n) * as_float(fs.s3) + as_float(fb.s3);
  } else {
    // any k below 2^96 and exp below 2^64: f from k, and the lanes with f = 1
    // or f >= 2^92 (outside the arithmetic's bounds) never report a factor
    k_u64 kn = k_mul_s(n, (uint)CLASS_STEP);
    k_u64 klo = kn + kb_lo;
    k_u32 khi = (k_u32)(kb_hi) + k_cvt_u32(k_mask64(klo < kn) & 1ul);
    k_u32 f3;
    k_form_f(exp, klo, khi, &f0, &f1, &f2, &f3);
    k_u32 is_f1 = k_mask32(f0 == 1u) & k_mask32((f1 | f2) == 0u);
    in_bounds = k_mask32(f3 == 0u) & k_mask32((f2 >> 28) == 0u) & ~is_f1;
    // the float of f from its own limbs (three conversions, two roundings
    // of sums and two exact scalings: within 3 * 2^-24 as well)
    fl = k_cvt_f32(f2) * 0x1p64f + k_cvt_f32(f1) * 0x1p32f + k_cvt_f32(f0);
  }

  m96_mod m = m96_setup(m96_from_u32(f0, f1, f2), fl);
  m96_val x = m96_pow2(&m, scale, plan.s4, plan.s5, plan.s6, trips, sh);
  K_EXP_LOOP(e, b, x = m96_step(&m, x, b));
  x = m96_value(&m, m96_last(&m, x, b));
  k_u32 r0 = k_cvt_u32(x.a0), r1 = k_cvt_u32(x.a1), r2 = k_cvt_u32(x.a2);
  k_u32 factor = in_bounds & k_is_factor96(r0, r1, r2, f0, f1, f2);
  if (residues) k_store_residues(residues, g, r0, r1, r2, in_bounds & 96u);
  if (check / VECTOR_SIZE == g) k_check_write(res, tag, check, n, r0, r1, r2, in_bounds & 96u);

  if (k_any(factor != 0u)) {
    uint b0[VECTOR_SIZE], b1[VECTOR_SIZE], b2[VECTOR_SIZE], bf[VECTOR_SIZE];
    k_vstore(f0, b0);
    k_vstore(f1, b1);
    k_vstore(f2, b2);
    k_vstore(factor, bf);
    for (int i = 0; i < VECTOR_SIZE; i++)
      if (bf[i]) k_report(res, b0[i], b1[i], b2[i]);
  }
}
