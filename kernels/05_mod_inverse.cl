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
