// k_cc: carry chains on three 32-bit limbs (least significant first), the
// pieces of a three-limb Montgomery step.
//
// Each chain exists twice with the same semantics:
// - k_cc_*_ptx: one inline PTX block per chain (mad.lo.cc, madc.hi.cc,
//   addc.cc, sub.cc/subc, ...). The carry flag does not survive from one asm
//   statement to the next, so a chain never spans two blocks. Built only
//   for NVIDIA GPUs (NVIDIA_SHAPE set by the host, a PTX target, scalar lanes:
//   PTX registers hold one 32-bit word).
// - k_cc_*_c: the portable twin on k_u32 lanes of any VECTOR_SIZE, with
//   64-bit sums, for every other build (and PoCL running the NVIDIA shape).
// k_cc_* picks the PTX block where it is built and the twin elsewhere.
//
// Carries and borrows are returned as 0 or 1 in every lane. Operands are
// arrays of limbs; everything is inlined, so they live in registers.
//
// Register operands: inputs "r"; outputs that accumulate are tied ("+r");
// outputs written before the block's last input is read are early-clobber
// ("=&r"), so the compiler cannot give them an input's register.

#if defined(NVIDIA_SHAPE) && defined(__NVPTX__) && VECTOR_SIZE == 1
#define K_CC_PTX 1
#endif

// r = a + b mod 2^96; returns the carry out of the top limb.
static inline k_u32 k_cc_add3_c(k_u32 r[3], const k_u32 a[3], const k_u32 b[3]) {
  k_u64 s = k_cvt_u64(a[0]) + k_cvt_u64(b[0]);
  r[0] = k_cvt_u32(s);
  s = k_cvt_u64(a[1]) + k_cvt_u64(b[1]) + (s >> 32);
  r[1] = k_cvt_u32(s);
  s = k_cvt_u64(a[2]) + k_cvt_u64(b[2]) + (s >> 32);
  r[2] = k_cvt_u32(s);
  return k_hi(s);
}

// r = a - b mod 2^96; returns the borrow out of the top limb (1 when a < b).
static inline k_u32 k_cc_sub3_c(k_u32 r[3], const k_u32 a[3], const k_u32 b[3]) {
  k_u64 s = k_cvt_u64(a[0]) - k_cvt_u64(b[0]);
  r[0] = k_cvt_u32(s);
  s = k_cvt_u64(a[1]) - k_cvt_u64(b[1]) - (s >> 63);
  r[1] = k_cvt_u32(s);
  s = k_cvt_u64(a[2]) - k_cvt_u64(b[2]) - (s >> 63);
  r[2] = k_cvt_u32(s);
  return k_cvt_u32(s >> 63);
}

// One multiply-accumulate row: t (four limbs) += a * b (b three limbs);
// returns the carry out of t[3] (t + a b < 2^129, so it is 0 or 1).
static inline k_u32 k_cc_mad_row_c(k_u32 t[4], k_u32 a, const k_u32 b[3]) {
  k_u64 s = k_mul(a, b[0]) + k_cvt_u64(t[0]);
  t[0] = k_cvt_u32(s);
  s = k_mul(a, b[1]) + k_cvt_u64(t[1]) + (s >> 32);
  t[1] = k_cvt_u32(s);
  s = k_mul(a, b[2]) + k_cvt_u64(t[2]) + (s >> 32);
  t[2] = k_cvt_u32(s);
  s = k_cvt_u64(t[3]) + (s >> 32);
  t[3] = k_cvt_u32(s);
  return k_hi(s);
}

// p = a * b in six limbs (exact: the product is below 2^192).
static inline void k_cc_mul3_c(k_u32 p[6], const k_u32 a[3], const k_u32 b[3]) {
  k_u32 t[4] = {(k_u32)(0u), (k_u32)(0u), (k_u32)(0u), (k_u32)(0u)};
  k_cc_mad_row_c(t, a[0], b);
  p[0] = t[0];
  t[0] = t[1], t[1] = t[2], t[2] = t[3], t[3] = (k_u32)(0u);
  k_cc_mad_row_c(t, a[1], b);
  p[1] = t[0];
  t[0] = t[1], t[1] = t[2], t[2] = t[3], t[3] = (k_u32)(0u);
  k_cc_mad_row_c(t, a[2], b);
  p[2] = t[0], p[3] = t[1], p[4] = t[2], p[5] = t[3];
}

// p = a^2 in six limbs: the three cross products once, doubled, plus the
// three squares.
static inline void k_cc_sqr3_c(k_u32 p[6], const k_u32 a[3]) {
  // a0 a1 + a0 a2 2^32 + a1 a2 2^64 < 2^128 in c[0..3], one limb up
  k_u64 s = k_mul(a[0], a[1]);
  k_u32 c0 = k_cvt_u32(s);
  s = k_mul(a[0], a[2]) + (s >> 32);
  k_u32 c1 = k_cvt_u32(s);
  s = k_mul(a[1], a[2]) + (s >> 32);
  k_u32 c2 = k_cvt_u32(s), c3 = k_hi(s);
  s = k_mul(a[0], a[0]);
  p[0] = k_cvt_u32(s);
  s = k_cvt_u64(c0) * 2ul + (s >> 32);
  p[1] = k_cvt_u32(s);
  s = k_cvt_u64(c1) * 2ul + k_cvt_u64(k_cvt_u32(k_mul(a[1], a[1]))) + (s >> 32);
  p[2] = k_cvt_u32(s);
  s = k_cvt_u64(c2) * 2ul + (k_mul(a[1], a[1]) >> 32) + (s >> 32);
  p[3] = k_cvt_u32(s);
  s = k_cvt_u64(c3) * 2ul + k_cvt_u64(k_cvt_u32(k_mul(a[2], a[2]))) + (s >> 32);
  p[4] = k_cvt_u32(s);
  p[5] = k_hi(k_mul(a[2], a[2])) + k_hi(s);
}

// Montgomery reduction of a six-limb T by an odd f with fneg = -f^-1 mod
// 2^32: three rounds, each q = t_i fneg and t += q f 2^(32 i), which clears
// limb i. Returns r = (T + M f) / 2^96 in four limbs (M < 2^96, so r <
// 2^97 for every T < 2^192 and r[3] is 0 or 1); r = T 2^-96 mod f, and
// below 2f whenever T < 2^96 f. The carries run through every upper limb,
// so it is exact for any input.
static inline void k_cc_redc3_c(k_u32 r[4], const k_u32 t[6], const k_u32 f[3], k_u32 fneg) {
  k_u32 w[7] = {t[0], t[1], t[2], t[3], t[4], t[5], (k_u32)(0u)};
  for (int i = 0; i < 3; i++) {
    k_u32 q = w[i] * fneg;
    k_u64 s = k_mul(q, f[0]) + k_cvt_u64(w[i]);
    w[i] = k_cvt_u32(s);
    s = k_mul(q, f[1]) + k_cvt_u64(w[i + 1]) + (s >> 32);
    w[i + 1] = k_cvt_u32(s);
    s = k_mul(q, f[2]) + k_cvt_u64(w[i + 2]) + (s >> 32);
    w[i + 2] = k_cvt_u32(s);
    for (int j = i + 3; j < 7; j++) {
      s = k_cvt_u64(w[j]) + (s >> 32);
      w[j] = k_cvt_u32(s);
    }
  }
  r[0] = w[3], r[1] = w[4], r[2] = w[5], r[3] = w[6];
}

// One Montgomery squaring step with the doubling of the step before folded
// in: z = x 2^pb mod 2^96 (pb 0 or 1), T = z^2 (exact, six limbs), then three
// reduction rounds as k_cc_redc3 with the carry out of the top limb dropped:
// r = ((T + M f) / 2^96) mod 2^96, M = -T f^-1 mod 2^96. The carry out of
// each round's fourth limb waits in cy for the next round. For f < 2^92 and
// x < 2f, z < 4f gives T + M f < 16 f^2 + 2^96 f < 2^189 (nothing dropped)
// and r < 16 f^2 / 2^96 + f < 2f: the step keeps its input's bound.
static inline void k_cc_sqr_redc3_c(k_u32 r[3], const k_u32 x[3], uint pb, const k_u32 f[3], k_u32 fneg) {
  k_u64 w1 = (k_cvt_u64(x[1]) << 32) | k_cvt_u64(x[0]), w2 = (k_cvt_u64(x[2]) << 32) | k_cvt_u64(x[1]);
  k_u32 z0 = x[0] << pb, z1 = k_hi(w1 << pb), z2 = k_hi(w2 << pb);
  k_u64 s = k_mul(z0, z1);
  k_u32 c0 = k_cvt_u32(s);
  s = k_mul(z0, z2) + (s >> 32);
  k_u32 c1 = k_cvt_u32(s);
  s = k_mul(z1, z2) + (s >> 32);
  k_u32 c2 = k_cvt_u32(s), c3 = k_hi(s);
  s = k_mul(z0, z0);
  k_u32 t0 = k_cvt_u32(s);
  s = k_cvt_u64(c0 << 1) + (s >> 32);
  k_u32 t1 = k_cvt_u32(s);
  s = k_mul(z1, z1) + k_cvt_u64((c1 << 1) | (c0 >> 31)) + (s >> 32);
  k_u32 t2 = k_cvt_u32(s);
  s = k_cvt_u64((c2 << 1) | (c1 >> 31)) + (s >> 32);
  k_u32 t3 = k_cvt_u32(s);
  s = k_mul(z2, z2) + k_cvt_u64((c3 << 1) | (c2 >> 31)) + (s >> 32);
  k_u32 t4 = k_cvt_u32(s), t5 = k_hi(s) + (c3 >> 31);
  k_u32 cy = (k_u32)(0u);
#define K_CC_ROUND(ti, ti1, ti2, ti3)                             \
  do {                                                            \
    k_u32 q_ = ti * fneg;                                         \
    k_u64 s_ = k_mul(q_, f[0]) + k_cvt_u64(ti);                   \
    s_ = k_mul(q_, f[1]) + k_cvt_u64(ti1) + (s_ >> 32);           \
    ti1 = k_cvt_u32(s_);                                          \
    s_ = k_mul(q_, f[2]) + k_cvt_u64(ti2) + (s_ >> 32);           \
    ti2 = k_cvt_u32(s_);                                          \
    s_ = k_cvt_u64(ti3) + k_cvt_u64(cy) + (s_ >> 32);             \
    ti3 = k_cvt_u32(s_);                                          \
    cy = k_hi(s_);                                                \
  } while (0)
  K_CC_ROUND(t0, t1, t2, t3);
  K_CC_ROUND(t1, t2, t3, t4);
  K_CC_ROUND(t2, t3, t4, t5);
#undef K_CC_ROUND
  r[0] = t3, r[1] = t4, r[2] = t5;
}

#ifdef K_CC_PTX

static inline k_u32 k_cc_add3_ptx(k_u32 r[3], const k_u32 a[3], const k_u32 b[3]) {
  k_u32 c;
  __asm__ volatile(
      "add.cc.u32 %0, %4, %7;\n\t"
      "addc.cc.u32 %1, %5, %8;\n\t"
      "addc.cc.u32 %2, %6, %9;\n\t"
      "addc.u32 %3, 0, 0;"
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=r"(c)
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
  return c;
}

static inline k_u32 k_cc_sub3_ptx(k_u32 r[3], const k_u32 a[3], const k_u32 b[3]) {
  k_u32 c;
  __asm__ volatile(
      "sub.cc.u32 %0, %4, %7;\n\t"
      "subc.cc.u32 %1, %5, %8;\n\t"
      "subc.cc.u32 %2, %6, %9;\n\t"
      "subc.u32 %3, 0, 0;"
      : "=&r"(r[0]), "=&r"(r[1]), "=&r"(r[2]), "=r"(c)
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
  // the borrow chain ends in 0 - 0 - borrow: all ones on a borrow
  return c & 1u;
}

// Low halves of the row into t[0..2] (carry on into t[3] and out), then the
// high halves into t[1..3] (carry out added to the first one).
static inline k_u32 k_cc_mad_row_ptx(k_u32 t[4], k_u32 a, const k_u32 b[3]) {
  k_u32 c;
  __asm__ volatile(
      "mad.lo.cc.u32 %0, %5, %6, %0;\n\t"
      "madc.lo.cc.u32 %1, %5, %7, %1;\n\t"
      "madc.lo.cc.u32 %2, %5, %8, %2;\n\t"
      "addc.cc.u32 %3, %3, 0;\n\t"
      "addc.u32 %4, 0, 0;\n\t"
      "mad.hi.cc.u32 %1, %5, %6, %1;\n\t"
      "madc.hi.cc.u32 %2, %5, %7, %2;\n\t"
      "madc.hi.cc.u32 %3, %5, %8, %3;\n\t"
      "addc.u32 %4, %4, 0;"
      : "+r"(t[0]), "+r"(t[1]), "+r"(t[2]), "+r"(t[3]), "=&r"(c)
      : "r"(a), "r"(b[0]), "r"(b[1]), "r"(b[2]));
  return c;
}

// Three rows; no row carries out of its top limb (a_i b < 2^128 and each
// partial product fits the limbs above it).
static inline void k_cc_mul3_ptx(k_u32 p[6], const k_u32 a[3], const k_u32 b[3]) {
  __asm__ volatile(
      "mul.lo.u32 %0, %6, %9;\n\t"
      "mul.lo.u32 %1, %6, %10;\n\t"
      "mul.lo.u32 %2, %6, %11;\n\t"
      "mad.hi.cc.u32 %1, %6, %9, %1;\n\t"
      "madc.hi.cc.u32 %2, %6, %10, %2;\n\t"
      "madc.hi.u32 %3, %6, %11, 0;\n\t"
      "mad.lo.cc.u32 %1, %7, %9, %1;\n\t"
      "madc.lo.cc.u32 %2, %7, %10, %2;\n\t"
      "madc.lo.cc.u32 %3, %7, %11, %3;\n\t"
      "addc.u32 %4, 0, 0;\n\t"
      "mad.hi.cc.u32 %2, %7, %9, %2;\n\t"
      "madc.hi.cc.u32 %3, %7, %10, %3;\n\t"
      "madc.hi.u32 %4, %7, %11, %4;\n\t"
      "mad.lo.cc.u32 %2, %8, %9, %2;\n\t"
      "madc.lo.cc.u32 %3, %8, %10, %3;\n\t"
      "madc.lo.cc.u32 %4, %8, %11, %4;\n\t"
      "addc.u32 %5, 0, 0;\n\t"
      "mad.hi.cc.u32 %3, %8, %9, %3;\n\t"
      "madc.hi.cc.u32 %4, %8, %10, %4;\n\t"
      "madc.hi.u32 %5, %8, %11, %5;"
      : "=&r"(p[0]), "=&r"(p[1]), "=&r"(p[2]), "=&r"(p[3]), "=&r"(p[4]), "=&r"(p[5])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]), "r"(b[0]), "r"(b[1]), "r"(b[2]));
}

// Cross products into p[1..4] (%1..%4 as scratch), doubled by an add chain
// into p[1..5], then the squares added along the diagonal.
static inline void k_cc_sqr3_ptx(k_u32 p[6], const k_u32 a[3]) {
  __asm__ volatile(
      "mul.lo.u32 %1, %6, %7;\n\t"
      "mul.hi.u32 %2, %6, %7;\n\t"
      "mad.lo.cc.u32 %2, %6, %8, %2;\n\t"
      "madc.hi.u32 %3, %6, %8, 0;\n\t"
      "mad.lo.cc.u32 %3, %7, %8, %3;\n\t"
      "madc.hi.u32 %4, %7, %8, 0;\n\t"
      "add.cc.u32 %1, %1, %1;\n\t"
      "addc.cc.u32 %2, %2, %2;\n\t"
      "addc.cc.u32 %3, %3, %3;\n\t"
      "addc.cc.u32 %4, %4, %4;\n\t"
      "addc.u32 %5, 0, 0;\n\t"
      "mul.lo.u32 %0, %6, %6;\n\t"
      "mad.hi.cc.u32 %1, %6, %6, %1;\n\t"
      "madc.lo.cc.u32 %2, %7, %7, %2;\n\t"
      "madc.hi.cc.u32 %3, %7, %7, %3;\n\t"
      "madc.lo.cc.u32 %4, %8, %8, %4;\n\t"
      "madc.hi.u32 %5, %8, %8, %5;"
      : "=&r"(p[0]), "=&r"(p[1]), "=&r"(p[2]), "=&r"(p[3]), "=&r"(p[4]), "=&r"(p[5])
      : "r"(a[0]), "r"(a[1]), "r"(a[2]));
}

// Three rounds on w0..w6 (%0..%6), q in %7: q = w_i fneg, then the low
// halves of q f into limbs i..i+2 and the high halves into limbs i+1..i+3,
// each chain carrying on to w6.
static inline void k_cc_redc3_ptx(k_u32 r[4], const k_u32 t[6], const k_u32 f[3], k_u32 fneg) {
  k_u32 w0 = t[0], w1 = t[1], w2 = t[2], w3 = t[3], w4 = t[4], w5 = t[5], w6 = 0u, q;
  __asm__ volatile(
      "mul.lo.u32 %7, %0, %11;\n\t"
      "mad.lo.cc.u32 %0, %7, %8, %0;\n\t"
      "madc.lo.cc.u32 %1, %7, %9, %1;\n\t"
      "madc.lo.cc.u32 %2, %7, %10, %2;\n\t"
      "addc.cc.u32 %3, %3, 0;\n\t"
      "addc.cc.u32 %4, %4, 0;\n\t"
      "addc.cc.u32 %5, %5, 0;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mad.hi.cc.u32 %1, %7, %8, %1;\n\t"
      "madc.hi.cc.u32 %2, %7, %9, %2;\n\t"
      "madc.hi.cc.u32 %3, %7, %10, %3;\n\t"
      "addc.cc.u32 %4, %4, 0;\n\t"
      "addc.cc.u32 %5, %5, 0;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mul.lo.u32 %7, %1, %11;\n\t"
      "mad.lo.cc.u32 %1, %7, %8, %1;\n\t"
      "madc.lo.cc.u32 %2, %7, %9, %2;\n\t"
      "madc.lo.cc.u32 %3, %7, %10, %3;\n\t"
      "addc.cc.u32 %4, %4, 0;\n\t"
      "addc.cc.u32 %5, %5, 0;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mad.hi.cc.u32 %2, %7, %8, %2;\n\t"
      "madc.hi.cc.u32 %3, %7, %9, %3;\n\t"
      "madc.hi.cc.u32 %4, %7, %10, %4;\n\t"
      "addc.cc.u32 %5, %5, 0;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mul.lo.u32 %7, %2, %11;\n\t"
      "mad.lo.cc.u32 %2, %7, %8, %2;\n\t"
      "madc.lo.cc.u32 %3, %7, %9, %3;\n\t"
      "madc.lo.cc.u32 %4, %7, %10, %4;\n\t"
      "addc.cc.u32 %5, %5, 0;\n\t"
      "addc.u32 %6, %6, 0;\n\t"
      "mad.hi.cc.u32 %3, %7, %8, %3;\n\t"
      "madc.hi.cc.u32 %4, %7, %9, %4;\n\t"
      "madc.hi.cc.u32 %5, %7, %10, %5;\n\t"
      "addc.u32 %6, %6, 0;"
      : "+r"(w0), "+r"(w1), "+r"(w2), "+r"(w3), "+r"(w4), "+r"(w5), "+r"(w6), "=&r"(q)
      : "r"(f[0]), "r"(f[1]), "r"(f[2]), "r"(fneg));
  r[0] = w3, r[1] = w4, r[2] = w5, r[3] = w6;
}

// The whole step in one block, so that no value leaves the registers between
// the shift, the square and the reduction. Column by column (each column the
// products of one weight 2^(32 k) summed in a 64-bit accumulator, %12, and a
// word above it, %9): a product and its addition make one multiply-add with
// carry out on the GPU, where a carry chain of 32-bit halves costs a
// multiply and an add per low half. z < 4f < 2^94 has z2 < 2^30, so the
// cross products with z2 take 2 z2 (%14), and only
// 2 z0 z1 is added twice; q_k is taken once the column's low word is known,
// and q_k f0 clears it. Operands: %0 the result's low word, %1-%3 z, %4-%6 q,
// %7 the word above the accumulator, %8/%9 its halves, %10 the accumulator,
// %11 a product, %12 2 z2, then x, pb, f and fneg. Column 4's accumulator is
// the result's two high words as it stands: split in C, ptxas keeps them in
// the pair it was summed in (sm_86: one move a step fewer than a split in
// the block).
//
// Carries (f < 2^92, so f2 < 2^28; every product of two words is below
// 2^64): column 0 passes on c1 < 2^33 - 3, column 1 (c1, two z0 z1, q0 f1,
// q1 f0) c2 < 2^34, column 2 (c2, z0 2z2 < 2^63, q0 f2 < 2^60, z1^2, q1 f1,
// q2 f0) c3 < 2^34, so in column 2 c2 + z0 2z2 + q0 f2 < 2^64 and in column 3
// c3 + z1 2z2 + q1 f2 < 2^64 take no carry: only the additions after them
// do. Column 4 holds the result's top, below 2f / 2^32 < 2^61.
static inline void k_cc_sqr_redc3_ptx(k_u32 r[3], const k_u32 x[3], uint pb, const k_u32 f[3], k_u32 fneg) {
  k_u32 z0, z1, z2, q0, q1, q2, ov, lo, hi, d2;
  k_u64 acc, p;
  __asm__ volatile(
      "shl.b32 %1, %13, %16;\n\t"
      "shf.l.wrap.b32 %2, %13, %14, %16;\n\t"
      "shf.l.wrap.b32 %3, %14, %15, %16;\n\t"
      "add.u32 %12, %3, %3;\n\t"
      // column 0: z0^2, q0 clears it
      "mul.wide.u32 %10, %1, %1;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mul.lo.u32 %4, %8, %20;\n\t"
      "mul.wide.u32 %11, %4, %17;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 1: 2 z0 z1, q0 f1, then q1; the first product cannot carry out
      "mul.wide.u32 %11, %1, %2;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %1, %2;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mul.wide.u32 %11, %4, %18;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mul.lo.u32 %5, %8, %20;\n\t"
      "mul.wide.u32 %11, %5, %17;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 2: z0 2z2 and q0 f2 without a carry, then z1^2, q1 f1 and q2
      "mul.wide.u32 %11, %1, %12;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %4, %19;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %2, %2;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mul.wide.u32 %11, %5, %18;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mul.lo.u32 %6, %8, %20;\n\t"
      "mul.wide.u32 %11, %6, %17;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 3: z1 2z2 and q1 f2 without a carry, then q2 f1: the first
      // word of the result
      "mul.wide.u32 %11, %2, %12;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %5, %19;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %6, %18;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b32 %0, %8;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 4: z2^2, q2 f2, and what is above mod 2^32 as the last word
      "mul.wide.u32 %11, %3, %3;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %6, %19;\n\t"
      "add.u64 %10, %10, %11;"
      : "=&r"(r[0]), "=&r"(z0), "=&r"(z1), "=&r"(z2), "=&r"(q0), "=&r"(q1), "=&r"(q2),
        "=&r"(ov), "=&r"(lo), "=&r"(hi), "=&l"(acc), "=&l"(p), "=&r"(d2)
      : "r"(x[0]), "r"(x[1]), "r"(x[2]), "r"(pb), "r"(f[0]), "r"(f[1]), "r"(f[2]), "r"(fneg));
  r[1] = (k_u32)acc;
  r[2] = (k_u32)(acc >> 32);
}

#define k_cc_add3 k_cc_add3_ptx
#define k_cc_sub3 k_cc_sub3_ptx
#define k_cc_mad_row k_cc_mad_row_ptx
#define k_cc_mul3 k_cc_mul3_ptx
#define k_cc_sqr3 k_cc_sqr3_ptx
#define k_cc_redc3 k_cc_redc3_ptx
#define k_cc_sqr_redc3 k_cc_sqr_redc3_ptx
#else
#define k_cc_add3 k_cc_add3_c
#define k_cc_sub3 k_cc_sub3_c
#define k_cc_mad_row k_cc_mad_row_c
#define k_cc_mul3 k_cc_mul3_c
#define k_cc_sqr3 k_cc_sqr3_c
#define k_cc_redc3 k_cc_redc3_c
#define k_cc_sqr_redc3 k_cc_sqr_redc3_c
#endif

#ifdef KORVIX_TEST_CHAINS
// test_carry_chains: every chain on n records, VECTOR_SIZE records per work
// item. Word w of record r is in[w n + r] (16 words: a0-a2, b0-b2, t0-t5,
// f0-f2, fneg), so lanes load consecutive records. Output word w of record r
// is out[w n + r], 29 words per form: add3 r0-r2 carry, sub3 r0-r2 borrow,
// mad_row t0-t3 carry (t from t0-t3, a from a0, b), mul3 p0-p5, sqr3 p0-p5
// (of a), redc3 r0-r3 (t, f, fneg), sqr_redc3 r0-r2 with b = 0 and with b = 1
// (x from a, f, fneg); words 0-34 the twins, 40-74 the chains this build uses
// (the PTX blocks where K_CC_PTX is set, else the twins again).
#if VECTOR_SIZE == 1
#define k_cc_vstore(v, i, p) ((p)[i] = (v))
#else
#define k_cc_vstore(v, i, p) K_PASTE(vstore, VECTOR_SIZE)(v, i, p)
#endif

#define K_CC_TEST_FORM(ADD, SUB, ROW, MUL, SQR, REDC, STEP, base)                    \
  do {                                                                               \
    k_u32 o_[35], r_[6];                                                             \
    o_[3] = ADD(r_, a, b);                                                           \
    o_[0] = r_[0], o_[1] = r_[1], o_[2] = r_[2];                                     \
    o_[7] = SUB(r_, a, b);                                                           \
    o_[4] = r_[0], o_[5] = r_[1], o_[6] = r_[2];                                     \
    k_u32 acc_[4] = {t[0], t[1], t[2], t[3]};                                        \
    o_[12] = ROW(acc_, a[0], b);                                                     \
    for (int j_ = 0; j_ < 4; j_++) o_[8 + j_] = acc_[j_];                            \
    MUL(r_, a, b);                                                                   \
    for (int j_ = 0; j_ < 6; j_++) o_[13 + j_] = r_[j_];                             \
    SQR(r_, a);                                                                      \
    for (int j_ = 0; j_ < 6; j_++) o_[19 + j_] = r_[j_];                             \
    REDC(r_, t, f, fneg);                                                            \
    for (int j_ = 0; j_ < 4; j_++) o_[25 + j_] = r_[j_];                             \
    STEP(r_, a, 0u, f, fneg);                                                        \
    for (int j_ = 0; j_ < 3; j_++) o_[29 + j_] = r_[j_];                             \
    STEP(r_, a, 1u, f, fneg);                                                        \
    for (int j_ = 0; j_ < 3; j_++) o_[32 + j_] = r_[j_];                             \
    for (int j_ = 0; j_ < 35; j_++) k_cc_vstore(o_[j_], g, out + ((base) + j_) * n); \
  } while (0)

kernel void test_carry_chains(global const uint* in, global uint* out, uint n) {
  const size_t g = get_global_id(0);
  if (g * VECTOR_SIZE >= n) return;
  k_u32 w[16];
  for (int j = 0; j < 16; j++) w[j] = k_vload(g, in + j * n);
  k_u32 a[3] = {w[0], w[1], w[2]}, b[3] = {w[3], w[4], w[5]};
  k_u32 t[6] = {w[6], w[7], w[8], w[9], w[10], w[11]}, f[3] = {w[12], w[13], w[14]};
  k_u32 fneg = w[15];
  K_CC_TEST_FORM(k_cc_add3_c, k_cc_sub3_c, k_cc_mad_row_c, k_cc_mul3_c, k_cc_sqr3_c, k_cc_redc3_c, k_cc_sqr_redc3_c,
                 0);
  K_CC_TEST_FORM(k_cc_add3, k_cc_sub3, k_cc_mad_row, k_cc_mul3, k_cc_sqr3, k_cc_redc3, k_cc_sqr_redc3, 40);
}

// test_m64_steps: the 64-bit steps on n records, laid out as above. Input
// words: x0 x1 f0 f1 (x < f, f odd) and y0 y1 g0 g1 (y < 2g, g < 2^60 odd);
// output words: m64_step(x, b) for b = 0 and 1, then m64_step_lazy(y, b) for
// b = 0 and 1, two words each; words 0-7 the twins, 8-15 the steps this build
// uses (the PTX blocks where M64_PTX is set).
// (test_m96_steps, the three-limb step, is in 20_mont96.cl, after the step.)
kernel void test_m64_steps(global const uint* in, global uint* out, uint n) {
  const size_t g = get_global_id(0);
  if (g * VECTOR_SIZE >= n) return;
  k_u32 w[8];
  for (int j = 0; j < 8; j++) w[j] = k_vload(g, in + j * n);
  k_u64 x = (k_cvt_u64(w[1]) << 32) | k_cvt_u64(w[0]), f = (k_cvt_u64(w[3]) << 32) | k_cvt_u64(w[2]);
  k_u64 y = (k_cvt_u64(w[5]) << 32) | k_cvt_u64(w[4]), fl = (k_cvt_u64(w[7]) << 32) | k_cvt_u64(w[6]);
  m64_mod m = m64_setup(f), ml = m64_setup(fl);
  k_u64 o[8] = {m64_step_c(&m, x, 0u),      m64_step_c(&m, x, 1u),      m64_step_lazy_c(&ml, y, 0u),
                m64_step_lazy_c(&ml, y, 1u), m64_step(&m, x, 0u),        m64_step(&m, x, 1u),
                m64_step_lazy(&ml, y, 0u),  m64_step_lazy(&ml, y, 1u)};
  for (int j = 0; j < 8; j++) {
    k_cc_vstore(k_lo(o[j]), g, out + (2 * j) * n);
    k_cc_vstore(k_hi(o[j]), g, out + (2 * j + 1) * n);
  }
}
#endif
