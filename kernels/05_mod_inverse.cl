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
