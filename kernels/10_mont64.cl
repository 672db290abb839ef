// m64: arithmetic modulo an odd f < 2^64 on ulong lanes, Montgomery form with
// R = 2^64.
//
// Bounds. Every value x is kept fully reduced, 0 <= x < f.
// - m64_sqr reduces T = x^2 < f^2 < f*R with the subtracting form of REDC:
//   m = (T mod R) * f^-1 mod R, so m*f and T agree in their low word and
//   (T - m*f) / R = hi(T) - hi(m*f) exactly; T, m*f < f*R puts it in (-f, f),
//   and adding f to a negative result gives [0, f). Valid for every odd f < 2^64.
// - m64_dbl: for odd f, 2x >= f iff x >= (f + 1) / 2, compared as signed
//   values with the sign bits flipped; 2x - f is then taken modulo 2^64.
// - m64_shl computes x * 2^s mod f (x < f, 1 <= s <= 40) with a quotient
//   estimated in double precision: q = x * 2^s / f < 2^40 and the estimate's
//   relative error stays below 2^-51 (four roundings), so it is off by less
//   than 2^-11; taking it 2^-9 low (one more rounding, below 2^-13) and
//   rounding down gives q or q - 1, never more, and the exact
//   128-bit remainder x * 2^s - q*f lies in [0, 2f): one conditional
//   subtraction ends it.
// - GPU shape (GPU_SHAPE): the loop is the same (on a GPU the 64-bit lanes are
//   already as good as two 32-bit limbs), but the set-up uses no double
//   precision. m64_shl takes s <= 19 and estimates q = floor(X), X = x 2^s / f
//   < 2^19, as trunc(float(x) * rs) with rs = float(1/f) scaled by
//   2^s (1 - 2^-20). Rounding: float(f) 3 * 2^-24 (the launch's float of
//   f_base plus float(n) times that of f_step, each rounded to nearest, and
//   the fused multiply-add: n f_step and f_base are each at most f), float(x)
//   2^-24 (a correctly rounded conversion), 1/f at most 3 ulp = 6 * 2^-24
//   (the OpenCL bound for single-precision division, embedded profile
//   included; k_recip's reciprocal instructions are within 1 ulp), the
//   scaling by 2^s (1 - 2^-20) (one float, exact) and the product 2^-24
//   each. Their sum, 12 * 2^-24 < 2^-20, stays below the bias, so the
//   estimate is below X and above X (1 - 1.75 * 2^-20) > X - 1 (X < 2^19):
//   truncated it gives q or q - 1, and
//   the remainder lies in [0, 2f) as above. It takes a step or two more
//   than the double-precision set-up, each shorter than one of those and
//   none of it at a consumer card's low double-precision rate.
// - For f < 2^60 the loop may keep its values below 2f (m64_step_lazy, bound
//   there); its last doubling leaves x 2^b < 4f < 2^64, and m64_value reduces
//   any x < 2^64 that is not 0 mod f fully: (x - q f) / 2^64 lies in (-f, 0),
//   f is added back.
// Because m64_value's result is fully reduced, comparing it with 1 is exact.

// The carry out of a Montgomery round's low word. q = t (-f^-1) mod 2^32
// makes q f0 + t = 0 mod 2^32 for odd f0, and its high word, the carry into
// the next word, is the same as that of q f0 + 2^32 - 1: both are hi(q f0)
// when t = 0 (then q = 0), and hi(q f0) + 1 otherwise, since lo(q f0) =
// 2^32 - t lies in [1, 2^32 - 1]; (2^32 - 1)^2 + 2^32 - 1 < 2^64. The
// constant addend needs no register pair of t and a cleared word per round.
#define K_CARRY_OUT(q, f0) ((k_mul(q, f0) + K_LO32) >> 32)

// A value the AMD compiler must take as it stands (an empty asm statement
// that claims to change it; no instruction is emitted, the arithmetic is the
// same everywhere). llc-14 otherwise rewrites a few of the steps' words from
// what it knows of their bits: it splits z0^2, whose bit 1 is always 0, into
// v_mul_lo and v_mul_hi (eight cycles against four for one v_mad_u64_u32),
// and forms 2 z1 from a funnel shift and a mask where one shift does.
#if defined(__AMDGCN__) && VECTOR_SIZE == 1
#define K_OPAQUE64(v) __asm__("" : "+v"(v))
#define K_OPAQUE32(v) __asm__("" : "+v"(v))
#else
#define K_OPAQUE64(v)
#define K_OPAQUE32(v)
#endif

typedef struct {
  k_u64 f;     // the modulus
  k_u64 fl, fh;  // its 32-bit halves
  k_u64 finv;  // f^-1 mod 2^64
  k_u64 hb;    // (f + 1) / 2 with the sign bit flipped, for m64_dbl
#ifdef GPU_SHAPE
  k_u32 f0, f1;  // f's 32-bit words
  k_u32 fn32;    // -f^-1 mod 2^32
#endif
} m64_mod;

// 64x64 -> 128 from four 32x32 products.
static inline void m64_mul_wide(k_u64 a, k_u64 b, k_u64* hi, k_u64* lo) {
  k_u64 al = a & K_LO32, ah = a >> 32, bl = b & K_LO32, bh = b >> 32;
  k_u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  k_u64 mid = (ll >> 32) + (lh & K_LO32) + (hl & K_LO32);
  *lo = (mid << 32) | (ll & K_LO32);
  *hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// High word of a * b, with b given as halves: hl + (ll >> 32) and
// (t mod 2^32) + lh both stay below 2^64, so no carry is lost.
static inline k_u64 m64_mul_hi(k_u64 a, k_u64 bl, k_u64 bh) {
  k_u64 al = a & K_LO32, ah = a >> 32;
  k_u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  k_u64 t = hl + (ll >> 32);
  k_u64 u = (t & K_LO32) + lh;
  return hh + (t >> 32) + (u >> 32);
}

// a^2 = hh 2^64 + lh 2^33 + ll: the low word wraps, and the high word is
// hh + floor((lh + ll / 2^33) / 2^31) = hh + ((lh + (ll >> 33)) >> 31), whose
// sum stays below (2^32 - 1)^2 + 2^31 < 2^64: no carry to detect.
static inline void m64_sqr_wide(k_u64 a, k_u64* hi, k_u64* lo) {
  k_u64 al = a & K_LO32, ah = a >> 32;
  k_u64 ll = al * al, lh = al * ah, hh = ah * ah;
  *lo = ll + (lh << 33);
  *hi = hh + ((lh + (ll >> 33)) >> 31);
}

static inline m64_mod m64_setup(k_u64 f) {
  m64_mod m;
  m.f = f;
  m.fl = f & K_LO32;
  m.fh = f >> 32;
  k_u32 f0 = k_lo(f);
  k_u32 w = k_neg_inverse32(f0);  // -f^-1 mod 2^32
#ifdef GPU_SHAPE
  m.f0 = f0;
  m.f1 = k_hi(f);
  m.fn32 = w;
  // the vendor shapes' steps and m64_value need no 64-bit inverse; the plain
  // GPU shape's C steps do (and only they keep it)
#endif
  // one more Newton round in 64 bits (w lifted to 64 bits is -f^-1 mod 2^32)
  k_u64 w64 = k_cvt_u64(w);
  m.finv = 0ul - w64 * (f * w64 + 2ul);
  m.hb = ((f >> 1) + 1ul) ^ K_SIGN64;
  return m;
}

// REDC of T = hi * 2^64 + lo < f * 2^64.
static inline k_u64 m64_redc(const m64_mod* m, k_u64 hi, k_u64 lo) {
  k_u64 q = lo * m->finv;
  k_u64 qh = m64_mul_hi(q, m->fl, m->fh);
  k_u64 r = hi - qh;
  return r + (m->f & k_mask64(hi < qh));
}

static inline k_u64 m64_sqr(const m64_mod* m, k_u64 x) {
  k_u64 hi, lo;
  m64_sqr_wide(x, &hi, &lo);
  return m64_redc(m, hi, lo);
}

// (CPU vector units compare 64-bit lanes as signed numbers only, hence the
// flipped sign bits; GPUs compare unsigned words in one instruction.)
static inline k_u64 m64_dbl(const m64_mod* m, k_u64 x) {
  k_u64 d = x + x;
#ifdef GPU_SHAPE
  return select(d - m->f, d, k_mask64((m->hb ^ K_SIGN64) > x));
#else
  return select(d - m->f, d, k_mask64(k_as_s64(m->hb) > k_as_s64(x ^ K_SIGN64)));
#endif
}

// AMD's shape: the 64-bit steps in 32-bit words (below); NVIDIA's and the
// plain GPU shape measure best with the 64-bit REDC.
#if defined(GPU_SHAPE) && defined(AMD_SHAPE)
#define M64_WORDS 1
#endif

#ifdef M64_WORDS
// The square z^2 < 2^128 of z = z1 2^32 + z0 in four 32-bit words, and two
// word-by-word Montgomery rounds on it: q = t_i fn32 clears word i, and
// (T + (q1 2^32 + q0) f) / 2^64 comes out in r (low 64 bits) and the bit
// above it. Every product is a 32 x 32 -> 64 multiply-add, which graphics
// cards do in one instruction (one at a quarter rate on AMD), where the
// 64-bit REDC of m64_redc needs the low half of a 64 x 64 product and the
// high half of another: nine multiplies against fourteen.
// T + M f < z^2 + 2^64 f: for z < f the result is below 2f (the bit above r
// marks the part past 2^64); for f < 2^60 and z < 4f it is below 16 f^2 /
// 2^64 + f < 2f < 2^61 and the bit is 0. Each round's carry out of word i
// is K_CARRY_OUT (gfx1030: 65 / 71 vector cycles a step, without and with
// the doubling, against 67 / 73 with t_i as the addend).
#define M64_SQR_REDC_W(z, hi_bit, r)                                                \
  do {                                                                             \
    k_u32 z0_ = k_lo(z), z1_ = k_hi(z);                                            \
    k_u64 c_ = k_mul(z0_, z1_), s_ = k_mul(z0_, z0_);                              \
    k_u32 c0_ = k_cvt_u32(c_), c1_ = k_hi(c_);                                     \
    k_u32 t0_ = k_cvt_u32(s_);                                                     \
    s_ = k_cvt_u64(c0_ << 1) + (s_ >> 32);                                         \
    k_u32 t1_ = k_cvt_u32(s_);                                                     \
    s_ = k_mul(z1_, z1_) + k_cvt_u64((c1_ << 1) | (c0_ >> 31)) + (s_ >> 32);       \
    k_u32 t2_ = k_cvt_u32(s_), t3_ = k_hi(s_) + (c1_ >> 31);                       \
    k_u32 q_ = t0_ * m->fn32;                                                      \
    s_ = k_mul(q_, m->f1) + k_cvt_u64(t1_) + K_CARRY_OUT(q_, m->f0);               \
    t1_ = k_cvt_u32(s_);                                                           \
    s_ = k_cvt_u64(t2_) + (s_ >> 32);                                              \
    t2_ = k_cvt_u32(s_);                                                           \
    k_u64 u_ = k_cvt_u64(t3_) + (s_ >> 32);                                        \
    q_ = t1_ * m->fn32;                                                            \
    s_ = k_mul(q_, m->f1) + k_cvt_u64(t2_) + K_CARRY_OUT(q_, m->f0);               \
    u_ += s_ >> 32;                                                                \
    (hi_bit) = u_ >> 32;                                                           \
    (r) = (u_ << 32) | (s_ & K_LO32);                                              \
  } while (0)

// x^2 / 2^64 mod f, fully reduced, for x < f.
static inline k_u64 m64_sqr_w(const m64_mod* m, k_u64 x) {
  k_u64 hb, r;
  M64_SQR_REDC_W(x, hb, r);
  // hb 2^64 + r < 2f: subtract f unless hb is 0 and r < f (a borrow out of
  // the three-word difference)
  k_u64 d = r - m->f;
  k_u32 top = k_cvt_u32(hb) - k_cvt_u32(k_mask64(r < m->f) & 1ul);
  return select(d, r, k_mask64(k_cvt_u64(top) != 0ul));
}
#else
static inline k_u64 m64_sqr_w(const m64_mod* m, k_u64 x) { return m64_sqr(m, x); }
#endif

// One step of the exponent loop, (x 2^b)^2 / 2^64 mod f for b = 0 or 1 (the
// same in every lane), fully reduced: the loop hands each step the bit of the
// step before. Values are fully reduced, so the doubling cannot fold into the
// square (2x may pass 2^64); it goes first, behind the uniform test.
static inline k_u64 m64_step_c(const m64_mod* m, k_u64 x, uint b) { return m64_sqr_w(m, b ? m64_dbl(m, x) : x); }

// NVIDIA GPUs take the steps as inline PTX (NVIDIA_SHAPE set by the host, a
// PTX target, scalar lanes: PTX registers hold one value); the C steps are
// their twins everywhere else, PoCL running the NVIDIA shape included.
#if defined(NVIDIA_SHAPE) && defined(__NVPTX__) && VECTOR_SIZE == 1
#define M64_PTX 1
#endif

#ifdef M64_PTX
// The step in one block. The doubling: d = x 2^b (65 bits, the top bit in
// d2) less f when d >= f, which a borrow out of the 65-bit difference tells
// apart (e2 all ones on a borrow, slct picks on its sign). Then z^2 and two
// word-by-word Montgomery rounds, column by column as in the three-limb step
// (each column's products summed in a 64-bit accumulator and a word above
// it, q_k = t_k (-f^-1 mod 2^32) once word k is known): (z^2 + M f) / 2^64 <
// f^2 / 2^64 + f < 2f comes out in 65 bits and loses f unless that borrows.
// A product and its addition make one multiply-add with carry out on the
// GPU. The first product of column 1 cannot carry out: what column 0 passes
// on is below 2^33 - 3.
static inline k_u64 m64_step_ptx(const m64_mod* m, k_u64 x, uint b) {
  k_u64 r, acc, p, d, e;
  k_u32 z0, z1, d2, e2, q0, q1, ov, lo, hi;
  __asm__ volatile(
      "shl.b64 %12, %14, %16;\n\t"
      "shf.l.wrap.b32 %3, %15, 0, %16;\n\t"
      "sub.cc.u64 %13, %12, %17;\n\t"
      "subc.u32 %4, %3, 0;\n\t"
      "slct.b64.s32 %12, %13, %12, %4;\n\t"
      "mov.b64 {%1, %2}, %12;\n\t"
      // column 0
      "mul.wide.u32 %10, %1, %1;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mul.lo.u32 %5, %8, %20;\n\t"
      "mul.wide.u32 %11, %5, %18;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 1
      "mul.wide.u32 %11, %1, %2;\n\t"
      "add.u64 %10, %10, %11;\n\t"
      "mul.wide.u32 %11, %1, %2;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mul.wide.u32 %11, %5, %19;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mul.lo.u32 %6, %8, %20;\n\t"
      "mul.wide.u32 %11, %6, %18;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      "mov.b64 {%8, %9}, %10;\n\t"
      "mov.b64 %10, {%9, %7};\n\t"
      // column 2
      "mul.wide.u32 %11, %2, %2;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, 0, 0;\n\t"
      "mul.wide.u32 %11, %6, %19;\n\t"
      "add.cc.u64 %10, %10, %11;\n\t"
      "addc.u32 %7, %7, 0;\n\t"
      // below 2f: less f unless that borrows
      "sub.cc.u64 %13, %10, %17;\n\t"
      "subc.u32 %4, %7, 0;\n\t"
      "slct.b64.s32 %0, %13, %10, %4;"
      : "=&l"(r), "=&r"(z0), "=&r"(z1), "=&r"(d2), "=&r"(e2), "=&r"(q0), "=&r"(q1), "=&r"(ov), "=&r"(lo), "=&r"(hi),
        "=&l"(acc), "=&l"(p), "=&l"(d), "=&l"(e)
      : "l"(x), "r"(k_hi(x)), "r"(b), "l"(m->f), "r"(m->f0), "r"(m->f1), "r"(m->fn32));
  return r;
}
#define m64_step m64_step_ptx
#else
#define m64_step m64_step_c
#endif

static inline k_u64 m64_last(const m64_mod* m, k_u64 x, uint b) { return b ? m64_dbl(m, x) : x; }

// The same step for f < 2^60 with values below 2f: z = x 2^b < 4f, and the
// subtracting REDC of T = z^2 < 16 f^2 gives hi(T) - hi(m f) in (-f, 16 f^2 /
// 2^64), so hi(T) + f - hi(m f) lies in (0, 2f) for 16 f < 2^64: no compare,
// no conditional add, and the doubling is a shift.
static inline k_u64 m64_step_lazy_c(const m64_mod* m, k_u64 x, uint b) {
  k_u64 z = x << b;
#if defined(M64_WORDS) || defined(NVIDIA_SHAPE)
  // two word-by-word Montgomery rounds as in M64_SQR_REDC_W, below 2f as
  // well, summed column by column (NVIDIA's PTX step computes the same
  // columns, and this is its twin). z < 4f < 2^62, so z1 < 2^30 and 2 z1
  // fits a word: the cross product needs no doubling afterwards. Every sum
  // is a multiply-add below 2^64 (f1 < 2^28, and the carry of a round's low
  // word is K_CARRY_OUT):
  // - column 0 passes on hi(q0 f0 + lo(a)) + hi(a) < 2^33;
  // - column 1: z0 (2 z1) + c + q0 f1 < 2^63 + 2^33 + 2^60, and it passes on
  //   hi(q1 f0 + its low word) + its high word < 2^33;
  // - column 2: z1^2 + c + q1 f1 < 2^60 + 2^33 + 2^60 is the result,
  //   (z^2 + (q0 + q1 2^32) f) / 2^64 < 16 f^2 / 2^64 + f < 2f.
  // On gfx1030 that is 45 vector cycles a step against 56 for the square
  // and the rounds one after the other.
  k_u32 z0 = k_lo(z), z1 = k_hi(z);
  k_u64 a = k_mul(z0, z0);
  K_OPAQUE64(a);
  k_u32 q0 = k_cvt_u32(a) * m->fn32;
  k_u64 c = K_CARRY_OUT(q0, m->f0) + (a >> 32);
  K_OPAQUE32(z1);
  k_u64 s = k_mul(z0, z1 << 1) + c;
  s = k_mul(q0, m->f1) + s;
  k_u32 q1 = k_cvt_u32(s) * m->fn32;
  c = K_CARRY_OUT(q1, m->f0) + (s >> 32);
  s = k_mul(z1, z1) + c;
  return k_mul(q1, m->f1) + s;
#else
  k_u64 hi, lo;
  m64_sqr_wide(z, &hi, &lo);
  return hi + m->f - m64_mul_hi(lo * m->finv, m->fl, m->fh);
#endif
}

#ifdef M64_PTX
// The same step in one block: the shift, then the square and the two
// word-by-word rounds of the twin, column by column as in m64_step_ptx.
// Column 1 cannot carry out before q1 f0 is added: column 0 passes on less
// than 2^33, z0 (2 z1) < 2^63 and q0 f1 < 2^60 (f1 < 2^28). Column 2's sum is
// the result, below 2^61.
static inline k_u64 m64_step_lazy_ptx(const m64_mod* m, k_u64 x, uint b) {
  k_u64 r, p, z;
  k_u32 z0, z1, w1, q0, q1, ov, lo, hi;
  __asm__ volatile(
      "shl.b64 %2, %11, %12;\n\t"
      "mov.b64 {%3, %4}, %2;\n\t"
      "add.u32 %5, %4, %4;\n\t"
      // column 0: z0^2, q0 clears it
      "mul.wide.u32 %0, %3, %3;\n\t"
      "mov.b64 {%9, %10}, %0;\n\t"
      "mul.lo.u32 %6, %9, %15;\n\t"
      "mul.wide.u32 %1, %6, %13;\n\t"
      "add.cc.u64 %0, %0, %1;\n\t"
      "addc.u32 %8, 0, 0;\n\t"
      "mov.b64 {%9, %10}, %0;\n\t"
      "mov.b64 %0, {%10, %8};\n\t"
      // column 1: z0 (2 z1) (z1 < 2^30), q0 f1, then q1 and q1 f0
      "mul.wide.u32 %1, %3, %5;\n\t"
      "add.u64 %0, %0, %1;\n\t"
      "mul.wide.u32 %1, %6, %14;\n\t"
      "add.u64 %0, %0, %1;\n\t"
      "mov.b64 {%9, %10}, %0;\n\t"
      "mul.lo.u32 %7, %9, %15;\n\t"
      "mul.wide.u32 %1, %7, %13;\n\t"
      "add.cc.u64 %0, %0, %1;\n\t"
      "addc.u32 %8, 0, 0;\n\t"
      "mov.b64 {%9, %10}, %0;\n\t"
      "mov.b64 %0, {%10, %8};\n\t"
      // column 2: z1^2, q1 f1; the sum is below 2f < 2^61
      "mul.wide.u32 %1, %4, %4;\n\t"
      "add.u64 %0, %0, %1;\n\t"
      "mul.wide.u32 %1, %7, %14;\n\t"
      "add.u64 %0, %0, %1;"
      : "=&l"(r), "=&l"(p), "=&l"(z), "=&r"(z0), "=&r"(z1), "=&r"(w1), "=&r"(q0), "=&r"(q1), "=&r"(ov), "=&r"(lo), "=&r"(hi)
      : "l"(x), "r"(b), "r"(m->f0), "r"(m->f1), "r"(m->fn32));
  return r;
}
#define m64_step_lazy m64_step_lazy_ptx
#else
#define m64_step_lazy m64_step_lazy_c
#endif

#ifndef GPU_SHAPE
// f as a double with a single rounding: 2^84 + hi * 2^32 and 2^52 + lo are
// exact, and so is their difference less 2^84 + 2^52.
static inline k_f64 m64_to_f64(k_u64 f) {
  k_f64 h = k_as_f64((f >> 32) | 0x4530000000000000ul);
  k_f64 l = k_as_f64((f & K_LO32) | 0x4330000000000000ul);
  return (h - 0x1.00000001p84) + l;
}

// x * 2^s mod f for x < f and 1 <= s <= 40 (the same s in every lane).
static inline k_u64 m64_shl(const m64_mod* m, k_f64 rf, k_u64 x, int s) {
  // the estimate less 1/2, rounded to the nearest integer by adding 2^52
  // (q < 2^40), is the truncated estimate: no scalar conversions
  k_f64 est = m64_to_f64(x) * (rf * (double)(1ul << s)) - (0.5 + 0x1p-9);
  k_u64 q = k_as_u64(fmax(est, (k_f64)0.0) + 0x1p52) ^ 0x4330000000000000ul;
  k_u64 xh = x >> (64 - s), xl = x << s;
  k_u64 ph, pl;
  m64_mul_wide(q, m->f, &ph, &pl);
  k_u64 rl = xl - pl;
  k_u64 rh = xh - ph - (k_mask64(xl < pl) & 1ul);
  // the true remainder is below 2f: subtract f once when it is f or more
  k_u64 ge = k_mask64(rh != 0ul) | k_mask64(rl >= m->f);
  return rl - (m->f & ge);
}

// Montgomery form of 2^e: 2^(e + 64) mod f = x0 2^(trips sh), from x0 = 2^b
// < f in every lane, in trips steps of sh <= 40 bits (the launch's plan,
// plan_launch in src/opencl/launch.cpp; the same in every lane). f as a
// float and its scale are the GPU shape's; here f converts to double exactly.
static inline k_u64 m64_pow2(const m64_mod* m, k_f32 fl, float scale, ulong x0, uint trips, uint sh) {
  k_f64 rf = 1.0 / m64_to_f64(m->f);
  k_u64 x = (k_u64)(x0);
  // one trip a turn: the trips are few, and a turn is what the static count
  // of a candidate takes as one trip (bench/gpu_loops.py)
#pragma unroll 1
  for (uint t = trips; t != 0u; t--) x = m64_shl(m, rf, x, (int)sh);
  return x;
}
#else
// x * 2^s mod f for x < f and 1 <= s <= 19 (the same s in every lane); rs is
// 2^s / f biased low (m64_pow2).
static inline k_u64 m64_shl(const m64_mod* m, k_f32 rs, k_u64 x, uint s) {
  k_u64 q = k_cvt_u64(k_cvt_u32_f32(k_cvt_f32(x) * rs));
  k_u64 xh = x >> (64 - s), xl = x << s;
  // q * f < 2^83 from two 32 x 32 products
  k_u64 p0 = q * m->fl, p1 = q * m->fh + (p0 >> 32);
  k_u64 pl = (p1 << 32) | (p0 & K_LO32), ph = p1 >> 32;
  k_u64 rl = xl - pl;
  k_u64 rh = xh - ph - (k_mask64(xl < pl) & 1ul);
  k_u64 ge = k_mask64(rh != 0ul) | k_mask64(rl >= m->f);
  return rl - (m->f & ge);
}

// Montgomery form of 2^e: 2^(e + 64) mod f = x0 2^(trips sh), from x0 = 2^b
// < f in every lane, in trips steps of sh <= 19 bits (the launch's plan,
// plan_launch in src/opencl/launch.cpp; the same in every lane). fl is f in
// single precision within 3 * 2^-24 of it (f_base + n f_step from the
// launch's floats: three roundings), scale = 2^sh (1 - 2^-20), exact; the
// estimate's rounding then sums to 12 * 2^-24 with the reciprocal's 3 ulp,
// below the bias of 2^-20 (m64_shl's bound above).
static inline k_u64 m64_pow2(const m64_mod* m, k_f32 fl, float scale, ulong x0, uint trips, uint sh) {
  k_f32 rs = k_recip(fl) * scale;
  k_u64 x = (k_u64)(x0);
  // one trip a turn: the trips are few, and a turn is what the static count
  // of a candidate takes as one trip (bench/gpu_loops.py); the host plans at
  // least one
  uint t = trips;
#pragma unroll 1
  do {
    x = m64_shl(m, rs, x, sh);
  } while (--t != 0u);
  return x;
}
#endif

// Back from Montgomery form: the plain residue, fully reduced.
#ifdef GPU_SHAPE
// Two word-by-word rounds on x alone, as in the steps: q_i = t_i fn32 clears
// word i, and (x + (q1 2^32 + q0) f) / 2^64 < (2^64 + (2^64 - 1) f) / 2^64 <
// f + 1 for any x < 2^64; f itself would mean x = 0 mod f, which no power of
// two is, so the result is fully reduced without a compare. Every a * b + c
// + d stays below 2^64. The steps of the vendor shapes need no 64-bit
// inverse either, and without it none is formed: held through the loop for
// the end, it cost sm_86 a register and a negation on every step.
static inline k_u64 m64_value(const m64_mod* m, k_u64 x) {
  k_u32 t0 = k_lo(x);
  k_u32 q = t0 * m->fn32;
  k_u64 s = k_mul(q, m->f0) + k_cvt_u64(t0);
  s = k_mul(q, m->f1) + k_cvt_u64(k_hi(x)) + (s >> 32);
  k_u32 u1 = k_cvt_u32(s);
  q = u1 * m->fn32;
  k_u64 r = k_mul(q, m->f0) + k_cvt_u64(u1);
  return k_mul(q, m->f1) + (s >> 32) + (r >> 32);
}
#else
static inline k_u64 m64_value(const m64_mod* m, k_u64 x) { return m64_redc(m, (k_u64)(0ul), x); }
#endif
