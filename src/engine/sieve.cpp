#include "engine/sieve.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char MSG_OUT_OF_MEMORY[] = "ERROR: out of memory\n";

constexpr uint32_t S = SIEVE_SIZE;
constexpr int SIEVE_WORDS = 9055;  // 289760 bits, the last 29 beyond the block
// Misses of the one-hit pass land in these spare words past the block, spread
// so that consecutive primes do not serialise on one word.
constexpr int SPARE_WORDS = 64;
constexpr int FIRST_SIEVE_PRIME = 4;  // 13; 3, 5, 7 and 11 divide 4620
constexpr int PATTERN_PRIMES_END = 8;
// 23 divides the block size, so the pattern already holds it for every block
// and the word-stride pass may start at 29.
constexpr int STRIDE_FIRST = 8;
constexpr uint32_t LAST_TABLE_PRIME = 15485867;

struct sieve_state {
  uint32_t* prime_table = nullptr;
  uint32_t* prime_offsets = nullptr;
  uint32_t* sieve_bits = nullptr;
  uint32_t* sieve_pattern = nullptr;
  int32_t sieve_pos = S;
  uint32_t byte_bits_table[256][9];
  uint32_t mask[32];
  uint32_t clear_mask[32];

  // Per-class set-up: offset = (neg_inv_step + (k mod q) * neg_inv_4620) mod q,
  // with neg_inv_step = -(9240 p)^-1 and neg_inv_4620 = -(4620)^-1 modulo q.
  // The first depends on the exponent only, the second on nothing, so both
  // are kept across classes and only the k term is computed per class.
  uint32_t* neg_inv_step = nullptr;
  uint32_t* neg_inv_4620 = nullptr;
  uint64_t* reciprocal = nullptr;  // floor(2^64 / q)
  uint32_t inv_exp = 0;
  uint32_t inv_step_count = 0;  // entries of neg_inv_step valid for inv_exp
  uint32_t inv_4620_count = 0;

  uint32_t stride_shift[SIEVE_SPLIT];  // 289731 mod q for the word-stride primes
  // First index whose prime hits a block at most c times, c = 1 .. MAX_GROUP.
  static constexpr int MAX_GROUP = 24;
  uint32_t group_start[MAX_GROUP + 2];
};

sieve_state st;

void* checked_alloc(size_t bytes) {
  void* p = nullptr;
  if (posix_memalign(&p, 64, bytes) != 0 || p == nullptr) {
    std::fputs(MSG_OUT_OF_MEMORY, stderr);
    std::exit(1);
  }
  return p;
}

// x mod q for any 64-bit x, with r = floor(2^64 / q).
inline uint32_t reduce(uint64_t x, uint32_t q, uint64_t r) {
  const uint64_t quot = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * r) >> 64);
  uint64_t rem = x - quot * q;
  if (rem >= q) rem -= q;
  return static_cast<uint32_t>(rem);
}

void generate_primes(uint32_t* table) {
  // Odd numbers 3, 5, ... up to the last table prime; bit i stands for 2i + 3.
  const uint32_t limit = LAST_TABLE_PRIME;
  const uint32_t bits = (limit - 3) / 2 + 1;
  std::vector<uint64_t> composite((bits + 63) / 64, 0);
  for (uint32_t i = 0;; i++) {
    const uint64_t q = 2ull * i + 3;
    if (q * q > limit) break;
    if (composite[i >> 6] >> (i & 63) & 1) continue;
    for (uint64_t j = (q * q - 3) / 2; j < bits; j += q) composite[j >> 6] |= 1ull << (j & 63);
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < bits && n < SIEVE_PRIMES_TABLE; i++)
    if (!(composite[i >> 6] >> (i & 63) & 1)) table[n++] = 2 * i + 3;
}

// Extends the set-up tables to count primes for the exponent.
void prepare_inverses(uint32_t count, uint32_t exp) {
  if (exp != st.inv_exp) {
    st.inv_exp = exp;
    st.inv_step_count = FIRST_SIEVE_PRIME;
  }
  for (uint32_t i = st.inv_4620_count < FIRST_SIEVE_PRIME ? FIRST_SIEVE_PRIME : st.inv_4620_count; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    st.reciprocal[i] = ~0ull / q;  // floor(2^64 / q), q odd
    st.neg_inv_4620[i] = sieve_mod_solve(4620 % q, q, q - 1);
  }
  if (count > st.inv_4620_count) st.inv_4620_count = count;
  for (uint32_t i = st.inv_step_count; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    const uint32_t s = reduce(9240ull * exp, q, st.reciprocal[i]);
    st.neg_inv_step[i] = sieve_mod_solve(s, q, q - 1);
  }
  if (count > st.inv_step_count) st.inv_step_count = count;
}

inline void clear_bit(uint32_t* bits, uint32_t pos) {
  bits[pos >> 5] &= ~(1u << (pos & 31));
}

// Crosses off o, o + q, ... below the block end, eight hits per turn. Eight
// hits span exactly q bytes and keep o mod 8, so for R = o mod 8 and
// Q = q mod 8 every hit of a turn has a fixed byte offset and bit mask.
// Returns the first position at or past the block end.
template <uint32_t R, uint32_t Q>
uint32_t cross_off(uint8_t* bytes, uint32_t o, uint32_t q) {
  const uint32_t qb = q >> 3;
  uint8_t* p = bytes + (o >> 3);
#define KORVIX_HIT(j) p[(j)*qb + (R + (j)*Q) / 8] &= static_cast<uint8_t>(~(1u << ((R + (j)*Q) % 8)))
  for (; o + 7 * q < S; o += 8 * q, p += q) {
    KORVIX_HIT(0);
    KORVIX_HIT(1);
    KORVIX_HIT(2);
    KORVIX_HIT(3);
    KORVIX_HIT(4);
    KORVIX_HIT(5);
    KORVIX_HIT(6);
    KORVIX_HIT(7);
  }
#undef KORVIX_HIT
  for (; o < S; o += q) bytes[o >> 3] &= static_cast<uint8_t>(~(1u << (o & 7)));
  return o;
}

using cross_fn = uint32_t (*)(uint8_t*, uint32_t, uint32_t);

template <uint32_t R>
constexpr cross_fn cross_for(uint32_t q8) {
  return q8 == 1 ? cross_off<R, 1> : q8 == 3 ? cross_off<R, 3> : q8 == 5 ? cross_off<R, 5> : cross_off<R, 7>;
}

// Indexed by (o mod 8) * 4 + (q mod 8) / 2, q odd.
const cross_fn cross_table[32] = {cross_for<0>(1), cross_for<0>(3), cross_for<0>(5), cross_for<0>(7), cross_for<1>(1),
                                  cross_for<1>(3), cross_for<1>(5), cross_for<1>(7), cross_for<2>(1), cross_for<2>(3),
                                  cross_for<2>(5), cross_for<2>(7), cross_for<3>(1), cross_for<3>(3), cross_for<3>(5),
                                  cross_for<3>(7), cross_for<4>(1), cross_for<4>(3), cross_for<4>(5), cross_for<4>(7),
                                  cross_for<5>(1), cross_for<5>(3), cross_for<5>(5), cross_for<5>(7), cross_for<6>(1),
                                  cross_for<6>(3), cross_for<6>(5), cross_for<6>(7), cross_for<7>(1), cross_for<7>(3),
                                  cross_for<7>(5), cross_for<7>(7)};

void sieve_block(uint32_t primes_used) {
  uint32_t* const bits = st.sieve_bits;
  uint32_t* const off = st.prime_offsets;
  const uint32_t* const primes = st.prime_table;
  std::memcpy(bits, st.sieve_pattern, SIEVE_WORDS * sizeof(uint32_t));

  // Small primes: 32 passes each with one mask, stepping q words.
  for (int i = STRIDE_FIRST; i < SIEVE_SPLIT; i++) {
    const uint32_t q = primes[i];
    const uint32_t o = off[i];
    for (uint32_t j = 0; j < 32; j++) {
      const uint32_t h = o + j * q;
      const uint32_t m = st.clear_mask[h & 31];
      for (uint32_t w = h >> 5; w < SIEVE_WORDS; w += q) bits[w] &= m;
    }
    off[i] = o >= st.stride_shift[i] ? o - st.stride_shift[i] : o + q - st.stride_shift[i];
  }

  // Larger primes one bit at a time. Primes that hit a block at most c times
  // (c small) run c - 1 unconditional steps and one branch-free step.
  const uint32_t end = primes_used;
  uint32_t i = SIEVE_SPLIT;
  const uint32_t many_end = st.group_start[sieve_state::MAX_GROUP] < end ? st.group_start[sieve_state::MAX_GROUP] : end;
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(bits);
  for (; i < many_end; i++) {
    const uint32_t q = primes[i];
    const uint32_t o = off[i];
    off[i] = cross_table[(o & 7) * 4 + (q & 7) / 2](bytes, o, q) - S;
  }
  for (int c = sieve_state::MAX_GROUP; c >= 1 && i < end; c--) {
    const uint32_t g_end = st.group_start[c - 1] < end ? st.group_start[c - 1] : end;
    for (; i < g_end; i++) {
      const uint32_t q = primes[i];
      uint32_t o = off[i];
      for (int j = 1; j < c; j++, o += q) clear_bit(bits, o);
      const bool hit = o < S;
      const uint32_t pos = hit ? o : S + 32 * (1 + (i & (SPARE_WORDS - 1)));
      clear_bit(bits, pos);
      o += hit ? q : 0;
      off[i] = o - S;
    }
  }
}

}  // namespace

void sieve_init() {
  for (int i = 0; i < 32; i++) {
    st.mask[i] = 1u << i;
    st.clear_mask[i] = ~(1u << i);
  }
  const size_t words = SIEVE_WORDS + SPARE_WORDS + 1;
  st.sieve_bits = static_cast<uint32_t*>(checked_alloc(words * sizeof(uint32_t)));
  st.sieve_pattern = static_cast<uint32_t*>(checked_alloc(words * sizeof(uint32_t)));
  st.prime_table = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.prime_offsets = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.neg_inv_step = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.neg_inv_4620 = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.reciprocal = static_cast<uint64_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint64_t)));
  std::memset(st.sieve_bits, 0, words * sizeof(uint32_t));
  std::memset(st.sieve_pattern, 0, words * sizeof(uint32_t));
  std::memset(st.prime_offsets, 0, SIEVE_PRIMES_TABLE * sizeof(uint32_t));
  st.inv_exp = 0;
  st.inv_step_count = 0;
  st.inv_4620_count = 0;
  st.sieve_pos = S;

  generate_primes(st.prime_table);

  for (int v = 0; v < 256; v++) {
    uint32_t n = 0;
    for (int b = 0; b < 8; b++) st.byte_bits_table[v][b] = 0;
    for (int b = 0; b < 8; b++)
      if (v >> b & 1) st.byte_bits_table[v][n++] = b;
    st.byte_bits_table[v][8] = n;
  }

  for (int i = STRIDE_FIRST; i < SIEVE_SPLIT; i++) st.stride_shift[i] = S % st.prime_table[i];
  // group_start[c]: first index with q >= ceil(S / c), so its prime hits a
  // block at most c times.
  for (int c = 0; c <= sieve_state::MAX_GROUP + 1; c++) {
    if (c == 0) {
      st.group_start[c] = SIEVE_PRIMES_TABLE;
      continue;
    }
    const uint32_t qmin = (S + c - 1) / c;
    uint32_t lo = 0, hi = SIEVE_PRIMES_TABLE;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (st.prime_table[mid] < qmin)
        lo = mid + 1;
      else
        hi = mid;
    }
    st.group_start[c] = lo < SIEVE_SPLIT ? SIEVE_SPLIT : lo;
  }
}

void sieve_free() {
  std::free(st.prime_table);
  std::free(st.prime_offsets);
  std::free(st.sieve_bits);
  std::free(st.sieve_pattern);
  std::free(st.neg_inv_step);
  std::free(st.neg_inv_4620);
  std::free(st.reciprocal);
  st.prime_table = st.prime_offsets = st.sieve_bits = st.sieve_pattern = nullptr;
  st.neg_inv_step = st.neg_inv_4620 = nullptr;
  st.reciprocal = nullptr;
  st.inv_exp = st.inv_step_count = st.inv_4620_count = 0;
}

const uint32_t* sieve_prime_table() {
  return st.prime_table;
}

uint32_t sieve_primes_below(uint32_t count, uint32_t exp) {
  if (count > SIEVE_PRIMES_TABLE) count = SIEVE_PRIMES_TABLE;
  // The table is sorted: the answer is the number of entries below exp.
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (st.prime_table[mid] < exp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

uint32_t sieve_mod_solve(uint32_t a, uint32_t m, uint32_t t) {
  if (t == 0) return 0;
  if (a == 1) return t;
  // Extended Euclid on (m, a): track x with x * a = r (mod m) for the
  // remainders; m < 2^32, so the coefficients stay in signed 64 bits.
  int64_t r0 = m, r1 = a;
  int64_t x0 = 0, x1 = 1;
  while (r1 != 0) {
    const int64_t qt = r0 / r1;
    const int64_t r2 = r0 - qt * r1;
    const int64_t x2 = x0 - qt * x1;
    r0 = r1;
    r1 = r2;
    x0 = x1;
    x1 = x2;
  }
  // r0 = 1 and x0 * a = 1 (mod m), |x0| < m.
  int64_t inv = x0 < 0 ? x0 + m : x0;
  return static_cast<uint32_t>(static_cast<uint64_t>(inv) * t % m);
}

void sieve_init_class(uint32_t count, uint32_t exp, uint64_t k_start) {
  if (count > SIEVE_PRIMES_TABLE) count = SIEVE_PRIMES_TABLE;
  prepare_inverses(count, exp);
  for (uint32_t i = FIRST_SIEVE_PRIME; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    const uint64_t r = st.reciprocal[i];
    const uint64_t km = reduce(k_start, q, r);
    st.prime_offsets[i] = reduce(km * st.neg_inv_4620[i] + st.neg_inv_step[i], q, r);
  }

  uint32_t* pat = st.sieve_pattern;
  for (int w = 0; w < SIEVE_WORDS; w++) pat[w] = ~0u;
  for (int i = FIRST_SIEVE_PRIME; i < PATTERN_PRIMES_END; i++) {
    const uint32_t q = st.prime_table[i];
    for (uint32_t pos = st.prime_offsets[i]; pos < S; pos += q) clear_bit(pat, pos);
  }
  // The positions past the block never survive, so scans need no bound there.
  pat[SIEVE_WORDS - 1] &= (1u << (S & 31)) - 1;
  st.sieve_pos = S;
}

void sieve_candidates(uint32_t* ktab, uint32_t n, uint32_t primes_used) {
  uint32_t base;
  uint32_t d;
  if (st.sieve_pos < static_cast<int32_t>(S)) {
    d = static_cast<uint32_t>(st.sieve_pos);
    base = 0u - d;
  } else {
    base = 0;
    d = 0;
    sieve_block(primes_used);
  }
  uint32_t written = 0;
  for (;;) {
    uint32_t wi = d >> 5;
    uint32_t w = st.sieve_bits[wi] & (~0u << (d & 31));
    for (;;) {
      const uint32_t pos0 = base + (wi << 5);
      if (written + 32 < n) {  // never reaches n here, so the slow path sees every last entry
        while (w != 0) {
          ktab[written++] = pos0 + static_cast<uint32_t>(__builtin_ctz(w));
          w &= w - 1;
        }
      } else {
        while (w != 0) {
          const uint32_t b = static_cast<uint32_t>(__builtin_ctz(w));
          ktab[written++] = pos0 + b;
          w &= w - 1;
          if (written == n) {
            st.sieve_pos = static_cast<int32_t>((wi << 5) + b + 1);
            return;
          }
        }
      }
      if (++wi == SIEVE_WORDS) break;
      w = st.sieve_bits[wi];
    }
    base += S;
    d = 0;
    sieve_block(primes_used);
  }
}
