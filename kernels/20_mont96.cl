// m96: arithmetic modulo an odd f < 2^92 in three 32-bit limbs (least
// significant first), Montgomery form with R = 2^96.
//
// Bounds. Values are kept partly reduced, 0 <= x < 2f < 2^94.
// - m96_sqr is word-by-word Montgomery (multiply a row, then cancel the low
//   word with m = t0 * (-f^-1) mod 2^32). Every step a*b + t + c is at most
//   (2^32-1)^2 + 2(2^32-1) = 2^64 - 1, so it fits a 64-bit lane. The result is
//   (x^2 + M*f) / R with M < R: below 4f^2/R + f = f(1 + 4f/R) < 2f because
//   4f < R for f < 2^94. Between rows the running sum t stays below
//   3.01f < 2^95, so t + a_i * x < 2^95 + 2^32 * 2^94 < 2^127: four limbs hold
//   every row without a carry out of the top one.
// - m96_dbl: 2x < 4f < 2^95 fits three limbs; subtract 2f when 2x >= 2f.
// - m96_shl computes x * 2^s mod f (x < f, 1 <= s <= 32) with a quotient
//   estimated in double precision, as m64_shl does: q < 2^32, estimate 2^-10
//   low gives q or q - 1, so the remainder x*2^s - q*f lies in [0, 2f) < 2^94
//   and its low 96 bits are the whole of it; one conditional subtraction.
// - m96_value (REDC of x alone) gives (x + M*f)/R < f + 4f/R for x < 4f (the
//   loop's last doubling, m96_last), i.e. at most f, and f itself would mean x = 0 mod f, which no power of two is: the residue
//   comes out fully reduced and comparing it with 1 is exact.
//
// GPU shape (GPU_SHAPE): the same algorithm and bounds on uint limbs, so no
// upper half of a 64-bit lane has to be carried (or proved zero) through the
// loop; every a*b + t + c is a 32 x 32 -> 64 multiply-add whose high word is
// the next carry.
// - The exponent loop's step (m96_step, k_cc_sqr_redc3) squares z = x 2^b <
//   4f: (z^2 + M f) / R < 16 f^2 / R + f < 2f needs f < R/16 = 2^92, the
//   bound of this shape's loop (the kernel table's widest range ends at 2^92).
// - m96_sqr forms x^2 < 4f^2 < 2^188 in six limbs from six products, then
//   runs three reduction rounds: x^2 + M f < 2^188 + 2^189 stays within the
//   six limbs, and the result is below 2f as above.
// The set-up has no double precision:
// - m96_shl takes x < 2f (partly reduced) and s <= 18, and estimates
//   q = floor(X), X = x 2^s / f < 2^19, as trunc(float(x) * rs), rs =
//   float(1/f) scaled by 2^s (1 - 2^-20). Rounding: float of three limbs
//   (three conversions and two additions) 3 * 2^-24 for x, and as much for f
//   (the launch's float of f_base plus float(n) times that of f_step, each
//   rounded to nearest, and the fused multiply-add, n f_step and f_base each
//   at most f; or f's own limbs), 1/f at most 3 ulp = 6 * 2^-24 (the OpenCL
//   single-precision division bound, embedded profile included; k_recip's
//   reciprocal instructions are within 1 ulp), the scaling (by one exact
//   float) and the product 2^-24 each.
//   Their sum, 14 * 2^-24 < 2^-20, stays below the bias: the estimate lies
//   in (X (1 - 1.9 * 2^-20), X), so above X - 1, and truncated it is q or
//   q - 1. The remainder x 2^s - q f is then in [0, 2f) < 2^94, so its low 96
//   bits are the whole of it, and it is a valid input to the next step and to
//   the loop without any correction: steps of 18 bits chain, and m96_pow2
//   ends partly reduced, as the loop's values are.

#ifndef GPU_SHAPE
// Limbs live in 64-bit lanes (upper halves zero): products then need no
// widening and sums no narrowing, which is where uint lanes lose on CPUs.
typedef k_u64 m96_limb;
#define M96_STEP 32  // the largest step of m96_shl
#else
typedef k_u32 m96_limb;
#define M96_STEP 18
#endif

typedef struct {
  m96_limb a0, a1, a2;
} m96_val;

static inline m96_val m96_select(m96_val a, m96_val b, m96_limb take_b) {
  m96_val r = {select(a.a0, b.a0, take_b), select(a.a1, b.a1, take_b), select(a.a2, b.a2, take_b)};
  return r;
}

#ifndef GPU_SHAPE

typedef struct {
  m96_val f, f2;  // f and 2f
  k_u64 fneg;     // -f^-1 mod 2^32
  k_f64 rf;       // 1 / f
} m96_mod;

static inline k_f64 m96_to_f64(m96_val x) {
  return k_cvt_f64(x.a2) * 0x1p64 + k_cvt_f64(x.a1) * 0x1p32 + k_cvt_f64(x.a0);
}

static inline m96_val m96_from_u32(k_u32 a0, k_u32 a1, k_u32 a2) {
  m96_val r = {k_cvt_u64(a0), k_cvt_u64(a1), k_cvt_u64(a2)};
  return r;
}

// fl is the GPU shape's float of f; here f converts to double.
static inline m96_mod m96_setup(m96_val f, k_f32 fl) {
  m96_mod m;
  m.f = f;
  m.f2.a0 = (f.a0 << 1) & K_LO32;
  m.f2.a1 = ((f.a1 << 1) | (f.a0 >> 31)) & K_LO32;
  m.f2.a2 = ((f.a2 << 1) | (f.a1 >> 31)) & K_LO32;
  m.fneg = k_cvt_u64(k_neg_inverse32(k_lo(f.a0)));
  m.rf = 1.0 / m96_to_f64(f);
  return m;
}

// One row: t += ai * b over four limbs, then t = (t + q*f) / 2^32 with q
// making the low limb vanish.
#define M96_ROW(ai)                                  \
  do {                                               \
    k_u64 s_ = (ai) * b.a0 + t0;                     \
    t0 = s_ & K_LO32;                                \
    s_ = (ai) * b.a1 + t1 + (s_ >> 32);              \
    t1 = s_ & K_LO32;                                \
    s_ = (ai) * b.a2 + t2 + (s_ >> 32);              \
    t2 = s_ & K_LO32;                                \
    t3 += s_ >> 32;                                  \
    k_u64 q_ = (t0 * m->fneg) & K_LO32;              \
    s_ = q_ * m->f.a0 + t0;                          \
    s_ = q_ * m->f.a1 + t1 + (s_ >> 32);             \
    t0 = s_ & K_LO32;                                \
    s_ = q_ * m->f.a2 + t2 + (s_ >> 32);             \
    t1 = s_ & K_LO32;                                \
    s_ = t3 + (s_ >> 32);                            \
    t2 = s_ & K_LO32;                                \
    t3 = s_ >> 32;                                   \
  } while (0)

// a - b on three limbs; *borrow is an all-ones mask when a < b.
static inline m96_val m96_sub(m96_val a, m96_val b, k_u64* borrow) {
  m96_val r;
  k_u64 s = a.a0 - b.a0;
  r.a0 = s & K_LO32;
  s = a.a1 - b.a1 - (s >> 63);
  r.a1 = s & K_LO32;
  s = a.a2 - b.a2 - (s >> 63);
  r.a2 = s & K_LO32;
  *borrow = k_mask64((s >> 63) != 0ul);
  return r;
}

static inline m96_val m96_dbl(const m96_mod* m, m96_val x) {
  m96_val d = {(x.a0 << 1) & K_LO32, ((x.a1 << 1) | (x.a0 >> 31)) & K_LO32, (x.a2 << 1) | (x.a1 >> 31)};
  k_u64 borrow;
  m96_val r = m96_sub(d, m->f2, &borrow);
  return m96_select(r, d, borrow);
}

// x * 2^s mod f for x < f and 1 <= s <= 32 (the same s in every lane).
static inline m96_val m96_shl(const m96_mod* m, m96_val x, int s) {
  k_f64 est = m96_to_f64(x) * (m->rf * (double)(1ul << s)) - 0x1p-10;
  k_u64 q = k_cvt_u64(k_cvt_u32_f64(fmax(est, (k_f64)0.0)));
  // low 96 bits of x * 2^s (s may be 32: the limbs are 64-bit lanes)
  k_u64 s0 = x.a0 << s, s1 = x.a1 << s, s2 = x.a2 << s;
  m96_val xs = {s0 & K_LO32, (s1 & K_LO32) | (s0 >> 32), (s2 & K_LO32) | (s1 >> 32)};
  // low 96 bits of q * f
  k_u64 p = q * m->f.a0;
  m96_val qf;
  qf.a0 = p & K_LO32;
  p = q * m->f.a1 + (p >> 32);
  qf.a1 = p & K_LO32;
  p = q * m->f.a2 + (p >> 32);
  qf.a2 = p & K_LO32;
  k_u64 borrow;
  m96_val r = m96_sub(xs, qf, &borrow);
  m96_val r2 = m96_sub(r, m->f, &borrow);
  return m96_select(r2, r, borrow);
}

#else

typedef struct {
  m96_val f, f2;  // f and 2f
  k_u32 fneg;     // -f^-1 mod 2^32
  k_f32 rl;       // 1 / f (m96_pow2 scales and biases it)
} m96_mod;

// The carry (0 or 1) of a comparison, on scalars and vectors alike.
#define k_bit32(c) (k_mask32(c) & 1u)

static inline k_f32 m96_to_f32(m96_val x) {
  return k_cvt_f32(x.a2) * 0x1p64f + k_cvt_f32(x.a1) * 0x1p32f + k_cvt_f32(x.a0);
}

static inline m96_val m96_from_u32(k_u32 a0, k_u32 a1, k_u32 a2) {
  m96_val r = {a0, a1, a2};
  return r;
}

// fl: f in single precision within 3 * 2^-24 of it (m96_shl's bound).
static inline m96_mod m96_setup(m96_val f, k_f32 fl) {
  m96_mod m;
  m.f = f;
  m.f2.a0 = f.a0 << 1;
  m.f2.a1 = (f.a1 << 1) | (f.a0 >> 31);
  m.f2.a2 = (f.a2 << 1) | (f.a1 >> 31);
  m.fneg = k_neg_inverse32(f.a0);
  m.rl = k_recip(fl);
  return m;
}

// a * b + c + d as a 64-bit sum of 32-bit operands (it cannot overflow).
#define M96_MAD(a, b, c, d) (k_mul(a, b) + k_cvt_u64(c) + k_cvt_u64(d))

// One row, as in the CPU shape, with the running sum in uint limbs.
#define M96_ROW(ai)                                    \
  do {                                                 \
    k_u64 s_ = M96_MAD(ai, b.a0, t0, (k_u32)(0u));     \
    t0 = k_cvt_u32(s_);                                \
    s_ = M96_MAD(ai, b.a1, t1, k_hi(s_));              \
    t1 = k_cvt_u32(s_);                                \
    s_ = M96_MAD(ai, b.a2, t2, k_hi(s_));              \
    t2 = k_cvt_u32(s_);                                \
    t3 += k_hi(s_);                                    \
    k_u32 q_ = t0 * m->fneg;                           \
    s_ = M96_MAD(q_, m->f.a0, t0, (k_u32)(0u));        \
    s_ = M96_MAD(q_, m->f.a1, t1, k_hi(s_));           \
    t0 = k_cvt_u32(s_);                                \
    s_ = M96_MAD(q_, m->f.a2, t2, k_hi(s_));           \
    t1 = k_cvt_u32(s_);                                \
    s_ = k_cvt_u64(t3) + k_cvt_u64(k_hi(s_));          \
    t2 = k_cvt_u32(s_);                                \
    t3 = k_hi(s_);                                     \
  } while (0)

// One reduction round at limb i of the square: q makes limb i vanish, q * f
// goes into limbs i .. i + 2, and the carry out of limb i + 3 waits in cy for
// the next round's limb i + 4 (each sum stays below 2^64).
// The carry out of limb i is the high word of q f0 + ti, whose low word is 0:
// the high word of q f0 + 2^32 - 1 (K_CARRY_OUT, written out here: through
// the macro llc-14 lays out the rest of the kernel 61 cycles longer), a
// constant addend (on gfx1030 a scalar pair beside the loop, where ti needed
// a register pair with a cleared high word; 113 vector cycles a step against
// 116).
#define M96_REDUCE(ti, ti1, ti2, ti3)                          \
  do {                                                         \
    k_u32 q_ = ti * m->fneg;                                   \
    k_u64 s_ = k_mul(q_, m->f.a0) + K_LO32;                    \
    s_ = M96_MAD(q_, m->f.a1, ti1, k_hi(s_));                  \
    ti1 = k_cvt_u32(s_);                                       \
    s_ = M96_MAD(q_, m->f.a2, ti2, k_hi(s_));                  \
    ti2 = k_cvt_u32(s_);                                       \
    s_ = k_cvt_u64(ti3) + k_cvt_u64(k_hi(s_)) + k_cvt_u64(cy); \
    ti3 = k_cvt_u32(s_);                                       \
    cy = k_hi(s_);                                             \
  } while (0)

// The three reduction rounds of a square in six limbs: (T + M f) / 2^96.
static inline m96_val m96_reduce6(const m96_mod* m, k_u32 t0, k_u32 t1, k_u32 t2, k_u32 t3, k_u32 t4, k_u32 t5) {
  k_u32 cy = (k_u32)(0u);
  M96_REDUCE(t0, t1, t2, t3);
  M96_REDUCE(t1, t2, t3, t4);
  M96_REDUCE(t2, t3, t4, t5);
  m96_val r = {t3, t4, t5};
  return r;
}

// x^2 / 2^96 mod f, partly reduced: the square in six limbs from six
// products (the three cross products once, then doubled), then three
// reduction rounds. x^2 < 4f^2 < 2^188, and x^2 + M f < 2^188 + 2^189 fits
// the six limbs throughout; the result is below 2f as for m96_mul, so the
// carry out of the top limb is 0.
#ifdef AMD_SHAPE
// The loop's z < 4f < 2^94 has z2 < 2^30: the cross products with z2 take
// 2 z2, and only z0 z1 is doubled after its product.
static inline m96_val m96_sqr(const m96_mod* m, m96_val x) {
  k_u32 d2 = x.a2 << 1;
  k_u64 p = k_mul(x.a0, x.a1);
  k_u32 p0 = k_cvt_u32(p), p1 = k_hi(p);
  k_u64 s = k_mul(x.a0, x.a0);
  // one v_mad_u64_u32 for z0^2 (K_OPAQUE64): 116 vector cycles a step on
  // gfx1030 against 120 with the product split in two
  K_OPAQUE64(s);
  k_u32 t0 = k_cvt_u32(s);
  s = k_cvt_u64(p0 << 1) + (s >> 32);
  k_u32 t1 = k_cvt_u32(s);
  k_u64 u = k_mul(x.a0, d2) + k_cvt_u64((p1 << 1) | (p0 >> 31));
  s = k_mul(x.a1, x.a1) + k_cvt_u64(k_cvt_u32(u)) + (s >> 32);
  k_u32 t2 = k_cvt_u32(s);
  s = k_mul(x.a1, d2) + k_cvt_u64(k_hi(u) + (p1 >> 31)) + (s >> 32);
  k_u32 t3 = k_cvt_u32(s);
  s = k_mul(x.a2, x.a2) + (s >> 32);
  k_u32 t4 = k_cvt_u32(s), t5 = k_hi(s);
  return m96_reduce6(m, t0, t1, t2, t3, t4, t5);
}
#else
static inline m96_val m96_sqr(const m96_mod* m, m96_val x) {
  // the cross products a0 a1 + a0 a2 2^32 + a1 a2 2^64 < 2^126
  k_u64 s = k_mul(x.a0, x.a1);
  k_u32 c0 = k_cvt_u32(s);
  s = M96_MAD(x.a0, x.a2, k_hi(s), (k_u32)(0u));
  k_u32 c1 = k_cvt_u32(s);
  s = M96_MAD(x.a1, x.a2, k_hi(s), (k_u32)(0u));
  k_u32 c2 = k_cvt_u32(s), c3 = k_hi(s);
  // doubled, one limb up, plus the squares
  s = k_mul(x.a0, x.a0);
  k_u32 t0 = k_cvt_u32(s);
  s = k_cvt_u64(k_hi(s)) + k_cvt_u64(c0 << 1);
  k_u32 t1 = k_cvt_u32(s);
  s = M96_MAD(x.a1, x.a1, (c1 << 1) | (c0 >> 31), k_hi(s));
  k_u32 t2 = k_cvt_u32(s);
  s = k_cvt_u64(k_hi(s)) + k_cvt_u64((c2 << 1) | (c1 >> 31));
  k_u32 t3 = k_cvt_u32(s);
  s = M96_MAD(x.a2, x.a2, (c3 << 1) | (c2 >> 31), k_hi(s));
  k_u32 t4 = k_cvt_u32(s), t5 = k_hi(s);
  return m96_reduce6(m, t0, t1, t2, t3, t4, t5);
}
#endif

// a - b on three limbs; *borrow is an all-ones mask when a < b. The low two
// limbs go as one 64-bit difference, which GPU compilers turn into a
// subtract-with-borrow pair.
static inline m96_val m96_sub(m96_val a, m96_val b, k_u32* borrow) {
  m96_val r;
  k_u64 al = k_cvt_u64(a.a0) | (k_cvt_u64(a.a1) << 32), bl = k_cvt_u64(b.a0) | (k_cvt_u64(b.a1) << 32);
  k_u64 dl = al - bl;
  r.a0 = k_cvt_u32(dl);
  r.a1 = k_hi(dl);
  k_u32 c1 = k_cvt_u32(k_mask64(al < bl) & 1ul);
  k_u32 d2 = a.a2 - b.a2;
  *borrow = k_mask32(a.a2 < b.a2) | k_mask32(d2 < c1);
  r.a2 = d2 - c1;
  return r;
}

static inline m96_val m96_dbl(const m96_mod* m, m96_val x) {
  m96_val d = {x.a0 << 1, (x.a1 << 1) | (x.a0 >> 31), (x.a2 << 1) | (x.a1 >> 31)};
  k_u32 borrow;
  m96_val r = m96_sub(d, m->f2, &borrow);
  return m96_select(r, d, borrow);
}

// x * 2^s mod f, partly reduced, for x < 2f and 1 <= s <= 18 (the same s in
// every lane), rs = 2^s / f biased low (m96_pow2); the result is below 2f.
static inline m96_val m96_shl(const m96_mod* m, k_f32 rs, m96_val x, uint s) {
  k_u32 q = k_cvt_u32_f32(m96_to_f32(x) * rs);
  // low 96 bits of x * 2^s and of q * f
  m96_val xs = {x.a0 << s, (x.a1 << s) | (x.a0 >> (32 - s)), (x.a2 << s) | (x.a1 >> (32 - s))};
  k_u64 p = k_mul(q, m->f.a0);
  m96_val qf;
  qf.a0 = k_cvt_u32(p);
  p = M96_MAD(q, m->f.a1, k_hi(p), (k_u32)(0u));
  qf.a1 = k_cvt_u32(p);
  qf.a2 = q * m->f.a2 + k_hi(p);
  k_u32 borrow;
  return m96_sub(xs, qf, &borrow);
}
#endif

// a * b / 2^96 mod f, below 2f, by the rows of the shape's M96_ROW.
static inline m96_val m96_mul(const m96_mod* m, m96_val a, m96_val b) {
  m96_limb t0 = (m96_limb)(0ul), t1 = t0, t2 = t0, t3 = t0;
  M96_ROW(a.a0);
  M96_ROW(a.a1);
  M96_ROW(a.a2);
  // t3 is 0 here: the result is below 2f < 2^94
  m96_val r = {t0, t1, t2};
  return r;
}

#ifndef GPU_SHAPE
static inline m96_val m96_sqr(const m96_mod* m, m96_val x) { return m96_mul(m, x, x); }
#endif

// One step of the exponent loop: (x 2^b)^2 / 2^96 mod f for b = 0 or 1 (the
// same in every lane), below 2f. The loop hands each step the bit of the step
// before, so the doubling costs no branch and no subtraction: in the GPU
// shapes it is a shift of the input inside the square (k_cc_sqr_redc3, which
// needs f < 2^92 to keep the bound); the CPU shape doubles with its
// subtraction first (m96_dbl, x < 2f stays below 2f) and squares after.
#ifdef GPU_SHAPE
// x 2^b for x < 2f: below 4f < 2^94 (m96_value still reduces it fully).
// The high words as the top halves of 64-bit shifts, which compilers turn
// into funnel shifts.
static inline m96_val m96_last(const m96_mod* m, m96_val x, uint b) {
  k_u64 lo = (k_cvt_u64(x.a1) << 32) | k_cvt_u64(x.a0), hi = (k_cvt_u64(x.a2) << 32) | k_cvt_u64(x.a1);
  m96_val y = {x.a0 << b, k_hi(lo << b), k_hi(hi << b)};
  return y;
}

#ifdef K_CC_PTX
static inline m96_val m96_step(const m96_mod* m, m96_val x, uint b) {
  k_u32 xs[3] = {x.a0, x.a1, x.a2}, fs[3] = {m->f.a0, m->f.a1, m->f.a2}, r[3];
  k_cc_sqr_redc3(r, xs, b, fs, m->fneg);
  m96_val y = {r[0], r[1], r[2]};
  return y;
}
#else
// m96_sqr's bounds cover z < 4f < 2^94 (it drops no carry below 2^190). The
// shift by b costs three instructions on every step, the shift behind the
// uniform test eleven on the steps with the doubling and the test on every
// step: on gfx1030 a mix of steps (12 doublings in 27) is 120 vector cycles
// against 123, on sm_86 (the plain GPU shape) 80 instructions against 84.
static inline m96_val m96_step(const m96_mod* m, m96_val x, uint b) { return m96_sqr(m, m96_last(m, x, b)); }
#endif
#else
static inline m96_val m96_step(const m96_mod* m, m96_val x, uint b) {
  if (b) x = m96_dbl(m, x);
  return m96_sqr(m, x);
}

static inline m96_val m96_last(const m96_mod* m, m96_val x, uint b) { return b ? m96_dbl(m, x) : x; }
#endif

// Montgomery form of 2^e: 2^(e + 96) mod f = x0 2^(trips sh), from x0 = 2^b
// < f in every lane (b <= 91), in trips steps of sh <= M96_STEP bits (the
// launch's plan, plan_launch in src/opencl/launch.cpp; the same in every
// lane). The start needs no reduction; the result is fully reduced in the CPU
// shape and below 2f in the GPU shape, as m96_shl leaves it. scale = 2^sh
// (1 - 2^-20) exactly, the GPU shape's bias (m96_shl's bound above).
static inline m96_val m96_pow2(const m96_mod* m, float scale, uint x0, uint x1, uint x2, uint trips, uint sh) {
  m96_val x = {(m96_limb)(x0), (m96_limb)(x1), (m96_limb)(x2)};
#ifdef GPU_SHAPE
  k_f32 rs = m->rl * scale;
  // one trip a turn: the trips are few, and a turn is what the static count
  // of a candidate takes as one trip (bench/gpu_loops.py)
#pragma unroll 1
  for (uint t = trips; t != 0u; t--) x = m96_shl(m, rs, x, sh);
#else
  // one trip a turn: the trips are few, and a turn is what the static count
  // of a candidate takes as one trip (bench/gpu_loops.py)
#pragma unroll 1
  for (uint t = trips; t != 0u; t--) x = m96_shl(m, x, (int)sh);
#endif
  return x;
}

#ifdef GPU_SHAPE
// The REDC of x alone in three word rounds, q_i = t_i fneg clearing word i
// of t = x + (q_0 + q_1 2^32 + q_2 2^64) f: no row of products with 1 and 0
// to carry through. Every a * b + c + d of 32-bit operands stays below 2^64;
// x < 4f < 2^94 and the bound above (below f + 1) leave the top word below
// 2^28.
static inline m96_val m96_value(const m96_mod* m, m96_val x) {
  k_u32 q = x.a0 * m->fneg;
  k_u64 s = k_mul(q, m->f.a0) + k_cvt_u64(x.a0);
  s = M96_MAD(q, m->f.a1, x.a1, k_hi(s));
  k_u32 t1 = k_cvt_u32(s);
  s = M96_MAD(q, m->f.a2, x.a2, k_hi(s));
  k_u32 t2 = k_cvt_u32(s), t3 = k_hi(s);
  q = t1 * m->fneg;
  s = k_mul(q, m->f.a0) + k_cvt_u64(t1);
  s = M96_MAD(q, m->f.a1, t2, k_hi(s));
  t2 = k_cvt_u32(s);
  s = M96_MAD(q, m->f.a2, t3, k_hi(s));
  t3 = k_cvt_u32(s);
  k_u32 t4 = k_hi(s);
  q = t2 * m->fneg;
  s = k_mul(q, m->f.a0) + k_cvt_u64(t2);
  s = M96_MAD(q, m->f.a1, t3, k_hi(s));
  m96_val r;
  r.a0 = k_cvt_u32(s);
  s = M96_MAD(q, m->f.a2, t4, k_hi(s));
  r.a1 = k_cvt_u32(s);
  r.a2 = k_hi(s);
  return r;
}
#else
static inline m96_val m96_value(const m96_mod* m, m96_val x) {
  m96_val one = {(m96_limb)(1ul), (m96_limb)(0ul), (m96_limb)(0ul)};
  return m96_mul(m, x, one);
}
#endif

#ifdef KORVIX_TEST_CHAINS
// test_m96_steps: the three-limb exponent-loop step on n records, laid out as
// test_m64_steps (12_carry_chains.cl). Input words: x0 x1 x2 f0 f1 f2 (x < 2f,
// f odd and below 2^92); output words: m96_step(x, b) for b = 0 and 1, three
// words each.
kernel void test_m96_steps(global const uint* in, global uint* out, uint n) {
  const size_t g = get_global_id(0);
  if (g * VECTOR_SIZE >= n) return;
  k_u32 w[6];
  for (int j = 0; j < 6; j++) w[j] = k_vload(g, in + j * n);
  // the float of f as k_run forms it from the limbs
  k_f32 fl = k_cvt_f32(w[5]) * 0x1p64f + k_cvt_f32(w[4]) * 0x1p32f + k_cvt_f32(w[3]);
  m96_mod m = m96_setup(m96_from_u32(w[3], w[4], w[5]), fl);
  m96_val x = m96_from_u32(w[0], w[1], w[2]);
  for (uint b = 0u; b < 2u; b++) {
    m96_val r = m96_step(&m, x, b);
    k_cc_vstore(k_cvt_u32(r.a0), g, out + (3 * b) * n);
    k_cc_vstore(k_cvt_u32(r.a1), g, out + (3 * b + 1) * n);
    k_cc_vstore(k_cvt_u32(r.a2), g, out + (3 * b + 2) * n);
  }
}
#endif
