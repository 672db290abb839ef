// mod_128_64_k: r = (hi * 2^64 + lo) mod q, exact for every q >= 1.
// Each work item g < 15 writes r as two words, res[2g] = low 32 bits and
// res[2g + 1] = high 32 bits; items from 15 on write nothing, so nothing past
// word 29 is touched. q = 0 writes 0xFFFFFFFF twice.
//
// qr is a single-precision reciprocal, slightly below 1/q (the caller uses
// 0.9998 / q). Each step estimates the quotient from qr with 24 significant
// bits, multiplies it back exactly and subtracts it, which takes about ten
// bits off the remainder per step; an estimate that comes out too large (a
// bad qr) or too many steps switch to exact shift-and-subtract, so the
// result never depends on qr being right.

typedef struct {
  ulong h, l;
} m128_t;

int m128_less(m128_t a, m128_t b) { return a.h < b.h || (a.h == b.h && a.l < b.l); }

m128_t m128_sub(m128_t a, m128_t b) {
  m128_t r;
  r.l = a.l - b.l;
  r.h = a.h - b.h - (a.l < b.l ? 1 : 0);
  return r;
}

// (m * q) << e for m < 2^24, 0 <= e < 128; null when it does not fit 128 bits.
int m128_scaled(uint m, ulong q, int e, m128_t* out) {
  ulong pl = (ulong)m * q;
  ulong ph = mul_hi((ulong)m, q);
  if (e >= 64) {
    if (ph != 0 || (e > 64 && (pl >> (128 - e)) != 0)) return 0;
    out->h = pl << (e - 64);
    out->l = 0;
  } else if (e > 0) {
    if ((ph >> (64 - e)) != 0) return 0;
    out->h = (ph << e) | (pl >> (64 - e));
    out->l = pl << e;
  } else {
    out->h = ph;
    out->l = pl;
  }
  return 1;
}

ulong m128_mod_exact(m128_t x, ulong q) {
  ulong r = 0;
  for (int i = 127; i >= 0; i--) {
    const ulong bit = i >= 64 ? (x.h >> (i - 64)) & 1 : (x.l >> i) & 1;
    const ulong top = r >> 63;
    r = (r << 1) | bit;
    if (top || r >= q) r -= q;
  }
  return r;
}

ulong m128_mod(m128_t x, ulong q, float qr) {
  const m128_t mq = {0, q};
  for (int step = 0; step < 40; step++) {
    if (m128_less(x, mq)) return x.l;
    // x / 2^32 as a float (truncated), so no step overflows the float range.
    const float xs = convert_float_rtz(x.h) * 0x1p32f + convert_float_rtz(x.l) * 0x1p-32f;
    const float qs = xs * qr * 0.999f;  // quotient / 2^32, kept on the low side
    if (!(qs < 1e30f)) break;           // NaN or absurd reciprocal
    if (qs * 0x1p32f < 1.0f) {
      // Quotient below 1: x is under about 1.002 * q, plain subtraction ends it.
      for (int i = 0; i < 4 && !m128_less(x, mq); i++) x = m128_sub(x, mq);
      if (m128_less(x, mq)) return x.l;
      break;
    }
    const int ex = ilogb(qs) + 32;
    const int e = max(ex - 23, 0);
    const uint m = convert_uint_rtz(ldexp(qs, 32 - e));
    m128_t p;
    if (m == 0 || !m128_scaled(m, q, e, &p) || m128_less(x, p)) break;
    x = m128_sub(x, p);
  }
  return m128_mod_exact(x, q);
}

__kernel void mod_128_64_k(const ulong hi, const ulong lo, const ulong q, const float qr, __global uint* res,
                           const int unused) {
  const uint g = (uint)(get_global_id(0) + get_global_id(1) * get_global_size(0));
  if (g >= 15) return;
  ulong r = 0xFFFFFFFFFFFFFFFFul;
  if (q != 0) {
    const m128_t x = {hi, lo};
    r = m128_mod(x, q, qr);
  }
  res[2 * g] = (uint)r;
  res[2 * g + 1] = (uint)(r >> 32);
}
