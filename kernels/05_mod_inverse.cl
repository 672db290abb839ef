// The class layout (k of a class step by CLASS_STEP) comes with the host's
// build options (build_options); builds outside the program (the PTX check,
// the static GPU figures) get the program's layout.
#ifndef CLASS_STEP
#define CLASS_STEP 4620
#endif

// b^-1 mod q for 0 < b < q < 2^31 with gcd(b, q) = 1, by the extended
// Euclidean algorithm; shared by both device sieves.
inline uint k_mod_inverse(uint b, uint q) {
  long t = 0, nt = 1;
  uint r = q, nr = b;
  while (nr != 0u) {
    uint quo = r / nr;
    long tmp = t - (long)quo * nt;
    t = nt;
    nt = tmp;
    uint tr = r - quo * nr;
    r = nr;
    nr = tr;
  }
  return (uint)(t < 0 ? t + (long)q : t);
}

// The smallest n >= 0 with q | 2 (k + CLASS_STEP n) exp + 1, given
// inv = (2 CLASS_STEP exp)^-1 mod q, for q < 2^31 and any 64-bit exp and k;
// shared by both device sieves.
inline uint k_first_hit(ulong exp, ulong k, uint q, uint inv) {
  ulong r = ((k % q) * (2ul * (exp % q))) % q;  // 2 k exp mod q
  ulong t = (ulong)(q - 1u) - r;               // -(2 k exp + 1) mod q
  return (uint)((t * inv) % q);
}

// (2 CLASS_STEP exp)^-1 mod q for a prime q < 2^31 that divides neither exp
// nor 2 CLASS_STEP.
inline uint k_step_inverse(ulong exp, uint q) {
  return k_mod_inverse((uint)(((2ul * CLASS_STEP) % q) * (exp % q) % q), q);
}

// -f^-1 mod 2^32 for odd f (f's low word), by Newton's iteration w' = w (f w
// + 2): if f w = -1 + e then f w' = (-1 + e)(1 + e) = -1 + e^2, so each round
// doubles the correct low bits. The seed v = (3 f) xor 2 is f^-1 mod 2^5; the
// first round v (f v - 2) = -(v (2 - f v)) gives the negated inverse to 10
// bits, two more to 20 and 40. Tracking the negated inverse needs no
// negation, which a graphics card's multiply-add cannot fold in.
static inline k_u32 k_neg_inverse32(k_u32 f) {
#if defined(AMD_SHAPE)
  // The seed and the rounds to 10 and 20 bits need only that many low bits
  // of each product, so their operands are cut to 24 bits (f to its low 24,
  // the other factor to the 5, 10 or 20 bits that are right) and AMD's
  // full-rate 24-bit multiply does them; only the last round takes two
  // quarter-rate 32-bit multiplies.
  const k_u32 f24 = f & 0xFFFFFFu;
  k_u32 v = ((f24 * 3u) ^ 2u) & 31u;
  k_u32 w = (v * ((f24 * v - 2u) & 0x3FFu)) & 0x3FFu;
  w = w * ((f24 * w + 2u) & 0xFFFFFu);
  return w * (f * w + 2u);
#else
  k_u32 v = (f * 3u) ^ 2u;
  k_u32 w = v * (f * v - 2u);
  w *= f * w + 2u;
  return w * (f * w + 2u);
#endif
}
