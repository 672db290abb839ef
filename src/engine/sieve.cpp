// Host sieve of the candidates of one class.
#include "engine/sieve.hpp"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/class_layout.hpp"
#include "common/primes.hpp"

namespace {

const char MSG_OUT_OF_MEMORY[] = "ERROR: out of memory\n";

constexpr uint32_t S = SIEVE_SIZE;
constexpr int SIEVE_WORDS = 9055;  // 289760 bits, the last 29 beyond the block
// The smallest block primes hit every word or so; they are applied as
// repeating 64-bit masks, a chunk of MASK_CHUNK words at a time, in the same
// pass that lays down the pattern. The bit arrays are padded to whole chunks.
constexpr uint32_t MASK_CHUNK = 64;
constexpr uint32_t MASK_CHUNKS = (SIEVE_WORDS / 2 + MASK_CHUNK) / MASK_CHUNK;
constexpr uint32_t PADDED_WORDS = 2 * MASK_CHUNK * MASK_CHUNKS;  // 32-bit words
static_assert(PADDED_WORDS > SIEVE_WORDS, "the bit arrays need a spare word");
constexpr int FIRST_SIEVE_PRIME = 4;  // 13; 3, 5, 7 and 11 divide CLASS_COUNT
constexpr int PATTERN_PRIMES_END = 8;
// 23 divides the block size, so the pattern already holds it for every block
// and block sieving starts at 29.
constexpr uint32_t BLOCK_FIRST = 8;
// Position d is bit d % 32 of word d / 32, which is bit d % 8 of byte d / 8
// only on little-endian machines; the crossing-off works on bytes.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the sieve addresses its bit array by bytes");
constexpr uint32_t LAST_TABLE_PRIME = 15485867;

// Primes above the block size miss most blocks; they are kept in buckets by
// the block of their next hit rather than visited in every block.
constexpr uint32_t BUCKET_MIN_PRIME = S;
// Primes that hit a block at most FIXED_HITS_MAX + 1 times are crossed off by
// a loop unrolled for their exact count: floor(S / q) hits and one more that
// lands on the spare bit S when it falls past the block.
constexpr uint32_t FIXED_HITS_MAX = 24;
constexpr uint32_t LOOP_MIN_PRIME = S / (FIXED_HITS_MAX + 1) + 1;
constexpr uint32_t MISS_SPREAD = 1024;
static_assert(S + MISS_SPREAD <= PADDED_WORDS * 32, "misses must stay in the bit array");
// Mask primes run from 29 to below these limits.
constexpr uint32_t MASK_PRIME_LIMIT_AVX512 = 128;
constexpr uint32_t MASK_PRIME_LIMIT_AVX2 = 128;
constexpr uint32_t MASK_PRIME_LIMIT_GENERIC = 64;
constexpr uint32_t MASK_SLOTS_MAX = 128;
constexpr int BUCKETS = 64;  // a power of two above the largest prime / S
static_assert(LAST_TABLE_PRIME / S + 1 < BUCKETS, "a prime may hit beyond the bucket ring");

struct bucket_entry {
  uint32_t pos;  // position in the bucket's block
  uint32_t q;
};

struct mask_slot {
  const uint64_t* base;
  uint32_t x;  // mask word for the current chunk's first word
  uint32_t q;
  uint32_t step;  // MASK_CHUNK mod q
};

}  // namespace

struct host_sieve::sieve_state {
  uint32_t* prime_table = nullptr;
  uint32_t* prime_offsets = nullptr;
  uint32_t* sieve_bits = nullptr;
  uint32_t* sieve_pattern = nullptr;
  int32_t sieve_pos = S;

  // Per-class set-up: offset = (neg_inv_step + (k mod q) * neg_inv_step_k) mod q,
  // with neg_inv_step = -(2 CLASS_STEP p)^-1 and neg_inv_step_k = -(CLASS_STEP)^-1 modulo q
  // (first_hit and class_shift in common/primes.hpp).
  // The first depends on the exponent only, the second on nothing, so both
  // are kept across classes and only the k term is computed per class.
  uint32_t* neg_inv_step = nullptr;
  uint32_t* neg_inv_step_k = nullptr;
  uint64_t* reciprocal = nullptr;  // floor(2^64 / q)
  uint64_t inv_exp = 0;
  uint32_t inv_step_count = 0;  // entries of neg_inv_step valid for inv_exp
  uint32_t inv_step_k_count = 0;

  bool (*scan)(sieve_state&, uint32_t*, uint32_t, uint32_t&, uint32_t, uint32_t) = nullptr;

  // Mask primes (table index BLOCK_FIRST to mask_end - 1): word x of the mask
  // of q, from masks[mask_start], clears the bits j with (64 x + j) mod q = 0;
  // it repeats every q words and is stored for q + MASK_CHUNK words.
  uint32_t mask_end = BLOCK_FIRST;
  std::vector<uint64_t> masks;
  std::vector<uint32_t> mask_start;
  std::vector<uint32_t> inv_64;  // 64^-1 mod q
  void (*presieve)(uint64_t*, const uint64_t*, mask_slot*, uint32_t) = nullptr;
  // Primes of table index fixed_begin[m] to fixed_begin[m - 1] - 1 hit every
  // block m or m + 1 times.
  uint32_t fixed_begin[FIXED_HITS_MAX + 1] = {};

  // Block sieving. prime_offsets keeps the class's offsets for block 0; the
  // primes below bucket_start advance in work_offsets, the larger ones wait
  // in the bucket of the next block they hit. Primes join when a call first
  // uses them, with their offset moved to the current block, so a count
  // raised within a class still sieves every block correctly.
  uint32_t* work_offsets = nullptr;
  uint32_t loop_start = 0;    // first table index of the count-unrolled loops
  uint32_t bucket_start = 0;  // first table index sieved through buckets
  uint32_t class_count = 0;   // primes prepared by init_class
  uint64_t block_index = 0;   // blocks of the class sieved so far
  uint32_t work_end = 0;      // work_offsets valid below this index
  uint32_t bucket_end = 0;    // primes below this index are in the buckets
  std::vector<bucket_entry> buckets[BUCKETS];
};

namespace {

using sieve_state = host_sieve::sieve_state;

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
  const std::vector<uint32_t> primes = primes_from(3, SIEVE_PRIMES_TABLE);
  std::memcpy(table, primes.data(), SIEVE_PRIMES_TABLE * sizeof(uint32_t));
}

// Extends the set-up tables to count primes for the exponent.
void prepare_inverses(sieve_state& st, uint32_t count, uint64_t exp) {
  if (exp != st.inv_exp) {
    st.inv_exp = exp;
    st.inv_step_count = FIRST_SIEVE_PRIME;
  }
  for (uint32_t i = st.inv_step_k_count < FIRST_SIEVE_PRIME ? FIRST_SIEVE_PRIME : st.inv_step_k_count; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    st.reciprocal[i] = ~0ull / q;  // floor(2^64 / q), q odd
    st.neg_inv_step_k[i] = class_shift(q);
  }
  if (count > st.inv_step_k_count) st.inv_step_k_count = count;
  for (uint32_t i = st.inv_step_count; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    // first_hit(q, exp, 0): -(2 CLASS_STEP exp)^-1 mod q, reduced by the reciprocal
    const uint64_t pm = reduce(exp, q, st.reciprocal[i]);
    st.neg_inv_step[i] = mod_solve(reduce(2 * CLASS_STEP * pm, q, st.reciprocal[i]), q, q - 1);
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

template <uint32_t M>
void cross_fixed(uint8_t* bytes, uint32_t* off, const uint32_t* primes, uint32_t begin, uint32_t end) {
  // Word-wide clears take fewer instructions than byte-wide ones; the bit
  // layout is the same.
  uint32_t* const words = reinterpret_cast<uint32_t*>(bytes);
  for (uint32_t i = begin; i < end; i++) {
    const uint32_t q = primes[i];
    uint32_t o = off[i];
    for (uint32_t j = 0; j < M; j++, o += q) clear_bit(words, o);
    // The bits past the block are clear, so a miss may land there; spread
    // over them, misses do not wait on each other's stores. Whether the
    // last hit lands is a coin toss per prime: masks, not branches, choose
    // its place and the next offset.
    const uint32_t hit = 0u - static_cast<uint32_t>(o < S);
    const uint32_t at = (o & hit) | ((S + ((o - S) & (MISS_SPREAD - 1))) & ~hit);
    clear_bit(words, at);
    off[i] = o + (q & hit) - S;
  }
}

using fixed_fn = void (*)(uint8_t*, uint32_t*, const uint32_t*, uint32_t, uint32_t);

template <size_t... M>
constexpr auto make_fixed_table(std::index_sequence<M...>) {
  return std::array<fixed_fn, sizeof...(M)>{cross_fixed<static_cast<uint32_t>(M)>...};
}

// Indexed by floor(S / q); entry 0 is unused.
constexpr auto fixed_table = make_fixed_table(std::make_index_sequence<FIXED_HITS_MAX + 1>());

inline void load_words(void* to, const uint64_t* from, size_t bytes) {
  std::memcpy(to, from, bytes);
}

// bits = pattern AND every slot's masks, chunk by chunk; n is a multiple of 4.
template <class V>
inline __attribute__((always_inline)) void presieve_body(uint64_t* bits, const uint64_t* pat, mask_slot* sl,
                                                         uint32_t n) {
  constexpr uint32_t L = sizeof(V) / sizeof(uint64_t);
  for (uint32_t c = 0; c < MASK_CHUNKS; c++) {
    uint64_t* const out = bits + c * MASK_CHUNK;
    const uint64_t* const in = pat + c * MASK_CHUNK;
    if (n == 0) {
      std::memcpy(out, in, MASK_CHUNK * sizeof(uint64_t));
      continue;
    }
    for (uint32_t g = 0; g < n; g += 4) {
      const uint64_t* const src = g == 0 ? in : out;
      const uint64_t* const m0 = sl[g].base + sl[g].x;
      const uint64_t* const m1 = sl[g + 1].base + sl[g + 1].x;
      const uint64_t* const m2 = sl[g + 2].base + sl[g + 2].x;
      const uint64_t* const m3 = sl[g + 3].base + sl[g + 3].x;
      for (uint32_t w = 0; w < MASK_CHUNK; w += L) {
        V a, b0, b1, b2, b3;
        load_words(&a, src + w, sizeof a);
        load_words(&b0, m0 + w, sizeof a);
        load_words(&b1, m1 + w, sizeof a);
        load_words(&b2, m2 + w, sizeof a);
        load_words(&b3, m3 + w, sizeof a);
        a &= (b0 & b1) & (b2 & b3);
        std::memcpy(out + w, &a, sizeof a);
      }
    }
    for (uint32_t j = 0; j < n; j++) {
      uint32_t x = sl[j].x + sl[j].step;
      if (x >= sl[j].q) x -= sl[j].q;
      sl[j].x = x;
    }
  }
}

typedef uint64_t words2 __attribute__((vector_size(16)));
#if defined(__x86_64__)
typedef uint64_t words4 __attribute__((vector_size(32)));
typedef uint64_t words8 __attribute__((vector_size(64)));

__attribute__((target("avx512f"))) void presieve_avx512(uint64_t* bits, const uint64_t* pat, mask_slot* sl,
                                                        uint32_t n) {
  presieve_body<words8>(bits, pat, sl, n);
}

__attribute__((target("avx2"))) void presieve_avx2(uint64_t* bits, const uint64_t* pat, mask_slot* sl, uint32_t n) {
  presieve_body<words4>(bits, pat, sl, n);
}
#endif

void presieve_generic(uint64_t* bits, const uint64_t* pat, mask_slot* sl, uint32_t n) {
  presieve_body<words2>(bits, pat, sl, n);
}

// Brings the primes below u into play for the block about to be sieved.
void join_primes(sieve_state& st, uint32_t u) {
  const uint64_t shift = st.block_index * S;
  const uint32_t small_end = u < st.bucket_start ? u : st.bucket_start;
  if (small_end < st.work_end) st.work_end = small_end < BLOCK_FIRST ? BLOCK_FIRST : small_end;
  for (uint32_t i = st.work_end; i < small_end; i++) {
    const uint32_t q = st.prime_table[i];
    const uint32_t back = reduce(shift, q, st.reciprocal[i]);
    const uint32_t o = st.prime_offsets[i];
    st.work_offsets[i] = o >= back ? o - back : o + q - back;
  }
  if (small_end > st.work_end) st.work_end = small_end;
  // Bucket primes stay in the ring once joined (they are skipped, not
  // dropped, while a call uses fewer primes).
  for (uint32_t i = st.bucket_end; i < u; i++) {
    const uint32_t q = st.prime_table[i];
    const uint32_t back = reduce(shift, q, st.reciprocal[i]);
    const uint32_t o0 = st.prime_offsets[i];
    const uint32_t o = o0 >= back ? o0 - back : o0 + q - back;
    const uint32_t ahead = o / S;
    st.buckets[(st.block_index + ahead) & (BUCKETS - 1)].push_back({o - ahead * S, q});
  }
  if (u > st.bucket_end) st.bucket_end = u;
}

void sieve_block(sieve_state& st, uint32_t primes_used) {
  const uint32_t u = primes_used < st.class_count ? primes_used : st.class_count;
  join_primes(st, u);
  uint32_t* const bits = st.sieve_bits;
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(bits);
  const uint32_t* const primes = st.prime_table;
  uint32_t* const off = st.work_offsets;
  const uint32_t small_end = u < st.bucket_start ? u : st.bucket_start;

  const uint32_t mask_end = small_end < st.mask_end ? small_end : st.mask_end;
  mask_slot slots[MASK_SLOTS_MAX + 3];
  uint32_t n_slots = 0;
  uint32_t i = BLOCK_FIRST;
  for (; i < mask_end; i++) {
    const uint32_t q = primes[i];
    const uint32_t o = off[i];
    const uint32_t x = static_cast<uint32_t>(static_cast<uint64_t>(o == 0 ? 0 : q - o) * st.inv_64[i] % q);
    slots[n_slots++] = {st.masks.data() + st.mask_start[i], x, q, MASK_CHUNK % q};
    const uint32_t next = o + q - S % q;
    off[i] = next >= q ? next - q : next;
  }
  while (n_slots % 4 != 0) slots[n_slots++] = {st.masks.data(), 0, 1, 0};  // all ones
  st.presieve(reinterpret_cast<uint64_t*>(bits), reinterpret_cast<const uint64_t*>(st.sieve_pattern), slots, n_slots);

  const uint32_t cross_end = small_end < st.loop_start ? small_end : st.loop_start;
  for (; i < cross_end; i++) {
    const uint32_t q = primes[i];
    const uint32_t o = off[i];
    off[i] = cross_table[(o & 7) * 4 + (q & 7) / 2](bytes, o, q) - S;
  }
  // Fewer hits per block: a loop unrolled for the count beats the dispatch.
  for (uint32_t m = FIXED_HITS_MAX; m >= 1 && i < small_end; m--) {
    const uint32_t end = st.fixed_begin[m - 1] < small_end ? st.fixed_begin[m - 1] : small_end;
    if (i < end) fixed_table[m](bytes, off, primes, i, end);
    if (end > i) i = end;
  }

  // Buckets: entries of primes beyond u move on without clearing.
  const uint32_t q_limit = u < SIEVE_PRIMES_TABLE ? primes[u] : ~0u;
  std::vector<bucket_entry>& now = st.buckets[st.block_index & (BUCKETS - 1)];
  for (const bucket_entry& e : now) {
    const uint32_t q = e.q;
    uint32_t pos = e.pos;
    if (q < q_limit) {
      do {
        bytes[pos >> 3] &= static_cast<uint8_t>(~(1u << (pos & 7)));
        pos += q;
      } while (pos < S);
    } else {
      pos += q * ((S - 1 - pos) / q + 1);
    }
    const uint32_t ahead = pos / S;
    st.buckets[(st.block_index + ahead) & (BUCKETS - 1)].push_back({pos - ahead * S, q});
  }
  now.clear();
  st.block_index++;
}

// One word bit by bit, for the positions the wide steps cannot take. Returns
// true, with sieve_pos after the last survivor taken, once the table is full.
inline __attribute__((always_inline)) bool scan_one_word(sieve_state& st, uint32_t* ktab, uint32_t n, uint32_t& wr,
                                                         uint32_t pos0, uint32_t wi, uint32_t w) {
  while (w != 0) {
    const uint32_t b = static_cast<uint32_t>(__builtin_ctz(w));
    ktab[wr++] = pos0 + b;
    w &= w - 1;
    if (wr == n) {
      st.sieve_pos = static_cast<int32_t>((wi << 5) + b + 1);
      return true;
    }
  }
  return false;
}

// Appends the survivors from position d of the block to ktab (entries base +
// position) until n are written; then sets sieve_pos and returns true. Returns
// false when the block is used up first.
//
// While more than 64 entries are still to go, two words (the 64 positions
// from pos0, as one 64-bit value) are taken at once by step(out, both, pos0),
// which writes their survivors from out and returns the end of them. A step may write up to 64
// slots past its survivors: they are overwritten by what follows and stay
// below n. The last entries are taken one by one.
template <class TwoWordStep>
inline __attribute__((always_inline)) bool scan_words(sieve_state& st, uint32_t* ktab, uint32_t n, uint32_t& written,
                                                      uint32_t base, uint32_t d, TwoWordStep step) {
  const uint32_t* const bits = st.sieve_bits;
  uint32_t wi = d >> 5;
  uint32_t first = ~0u << (d & 31);
  uint32_t wr = written;
  while (wi < SIEVE_WORDS) {
    const uint32_t pos0 = base + (wi << 5);
    if (wr + 64 < n && wi + 1 < SIEVE_WORDS) {
      uint64_t both;
      std::memcpy(&both, bits + wi, sizeof both);
      both &= 0xffffffff00000000ull | first;
      first = ~0u;
      wr = static_cast<uint32_t>(step(ktab + wr, both, pos0) - ktab);
      wi += 2;
      continue;
    }
    if (scan_one_word(st, ktab, n, wr, pos0, wi, bits[wi] & first)) {
      written = wr;
      return true;
    }
    first = ~0u;
    wi++;
  }
  written = wr;
  return false;
}

// Each word's first SURE positions are written without looking at its count,
// then the rest of it; the high word follows at the low word's count.
struct ctz_step {
  static constexpr int SURE = 12;
  static inline __attribute__((always_inline)) uint32_t* word(uint32_t* out, uint32_t w, uint32_t pos0) {
    const uint32_t count = static_cast<uint32_t>(__builtin_popcount(w));
    // The top bit keeps ctz defined once the word is empty.
    for (int j = 0; j < SURE; j++) {
      out[j] = pos0 + static_cast<uint32_t>(__builtin_ctz(w | 0x80000000u));
      w &= w - 1;
    }
    for (uint32_t j = SURE; w != 0; j++) {
      out[j] = pos0 + static_cast<uint32_t>(__builtin_ctz(w));
      w &= w - 1;
    }
    return out + count;
  }
  inline __attribute__((always_inline)) uint32_t* operator()(uint32_t* out, uint64_t both, uint32_t pos0) const {
    out = word(out, static_cast<uint32_t>(both), pos0);
    return word(out, static_cast<uint32_t>(both >> 32), pos0 + 32);
  }
};

__attribute__((target("popcnt,bmi,bmi2"))) bool scan_bmi(sieve_state& st, uint32_t* ktab, uint32_t n, uint32_t& written,
                                                         uint32_t base, uint32_t d) {
  return scan_words(st, ktab, n, written, base, d, ctz_step());
}

bool scan_generic(sieve_state& st, uint32_t* ktab, uint32_t n, uint32_t& written, uint32_t base, uint32_t d) {
  return scan_words(st, ktab, n, written, base, d, ctz_step());
}

#if defined(__x86_64__)
// The set bits of each byte value as packed byte indices, lowest first.
struct byte_positions {
  uint64_t at[256];
  constexpr byte_positions() : at() {
    for (int b = 0; b < 256; b++) {
      uint64_t v = 0;
      int n = 0;
      for (int j = 0; j < 8; j++)
        if (b >> j & 1) v |= static_cast<uint64_t>(j) << (8 * n++);
      at[b] = v;
    }
  }
};
constexpr byte_positions BYTE_POSITIONS;

// A byte at a time: the byte's positions come from the table, widened to
// eight entries and stored at once.
struct byte_table_step {
  __attribute__((target("avx2,popcnt"))) inline uint32_t* operator()(uint32_t* out, uint64_t both,
                                                                     uint32_t pos0) const {
    __m256i at = _mm256_set1_epi32(static_cast<int>(pos0));
    const __m256i eight = _mm256_set1_epi32(8);
    for (int j = 0; j < 8; j++) {
      const uint32_t b = static_cast<uint32_t>(both >> (8 * j)) & 0xff;
      const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(BYTE_POSITIONS.at[b])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi32(at, idx));
      out += __builtin_popcount(b);
      at = _mm256_add_epi32(at, eight);
    }
    return out;
  }
};

__attribute__((target("avx2,popcnt,bmi,bmi2"))) bool scan_avx2(sieve_state& st, uint32_t* ktab, uint32_t n,
                                                               uint32_t& written, uint32_t base, uint32_t d) {
  return scan_words(st, ktab, n, written, base, d, byte_table_step());
}

// Sixteen positions at a time, compressed under the bits' mask.
struct compress_step {
  __attribute__((target("avx512f,popcnt"))) inline uint32_t* operator()(uint32_t* out, uint64_t both,
                                                                        uint32_t pos0) const {
    const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i sixteen = _mm512_set1_epi32(16);
    __m512i at = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(pos0)), iota);
    for (int j = 0; j < 4; j++) {
      const __mmask16 m = static_cast<__mmask16>(both >> (16 * j));
      _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(m, at));
      out += __builtin_popcount(m);
      at = _mm512_add_epi32(at, sixteen);
    }
    return out;
  }
};

__attribute__((target("avx512f,popcnt,bmi,bmi2"))) bool scan_avx512(sieve_state& st, uint32_t* ktab, uint32_t n,
                                                                    uint32_t& written, uint32_t base, uint32_t d) {
  return scan_words(st, ktab, n, written, base, d, compress_step());
}
#endif

uint32_t first_index_from(const sieve_state& st, uint32_t q) {
  return static_cast<uint32_t>(std::lower_bound(st.prime_table, st.prime_table + SIEVE_PRIMES_TABLE, q) -
                               st.prime_table);
}

void set_mask_primes(sieve_state& st, uint32_t end) {
  if (end < BLOCK_FIRST) end = BLOCK_FIRST;
  if (end > BLOCK_FIRST + MASK_SLOTS_MAX) end = BLOCK_FIRST + MASK_SLOTS_MAX;
  st.mask_end = end;
  st.masks.assign(MASK_CHUNK, ~0ull);
  st.mask_start.assign(end, 0);
  st.inv_64.assign(end, 0);
  for (uint32_t i = BLOCK_FIRST; i < end; i++) {
    const uint32_t q = st.prime_table[i];
    st.mask_start[i] = static_cast<uint32_t>(st.masks.size());
    st.inv_64[i] = mod_inverse(64 % q, q);
    append_prime_pattern<uint64_t>(q, q + MASK_CHUNK, st.masks);
  }
}

}  // namespace

host_sieve::host_sieve() : st_(new sieve_state) {
  sieve_state& st = *st_;
  const size_t words = PADDED_WORDS;
  st.sieve_bits = static_cast<uint32_t*>(checked_alloc(words * sizeof(uint32_t)));
  st.sieve_pattern = static_cast<uint32_t*>(checked_alloc(words * sizeof(uint32_t)));
  st.prime_table = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.prime_offsets = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.neg_inv_step = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.neg_inv_step_k = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  st.reciprocal = static_cast<uint64_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint64_t)));
  st.work_offsets = static_cast<uint32_t*>(checked_alloc(SIEVE_PRIMES_TABLE * sizeof(uint32_t)));
  std::memset(st.sieve_bits, 0, words * sizeof(uint32_t));
  std::memset(st.sieve_pattern, 0, words * sizeof(uint32_t));
  std::memset(st.prime_offsets, 0, SIEVE_PRIMES_TABLE * sizeof(uint32_t));
  st.inv_exp = 0;
  st.inv_step_count = 0;
  st.inv_step_k_count = 0;
  st.sieve_pos = S;
  // Until a class is prepared no prime is used and every candidate survives.
  for (int w = 0; w < SIEVE_WORDS; w++) st.sieve_pattern[w] = ~0u;
  st.sieve_pattern[SIEVE_WORDS - 1] &= (1u << (S & 31)) - 1;
  st.class_count = 0;
  st.block_index = 0;
  st.work_end = BLOCK_FIRST;
  st.bucket_end = 0;
  for (auto& b : st.buckets) b.clear();

  generate_primes(st.prime_table);

  st.loop_start = first_index_from(st, LOOP_MIN_PRIME);
  st.fixed_begin[0] = first_index_from(st, BUCKET_MIN_PRIME);
  for (uint32_t m = 1; m <= FIXED_HITS_MAX; m++) st.fixed_begin[m] = first_index_from(st, S / (m + 1) + 1);

  use_portable_code(false);
  st.bucket_start = first_index_from(st, BUCKET_MIN_PRIME);
  st.bucket_end = st.bucket_start;
}

host_sieve::~host_sieve() {
  sieve_state& st = *st_;
  for (void* p :
       {static_cast<void*>(st.prime_table), static_cast<void*>(st.prime_offsets), static_cast<void*>(st.sieve_bits),
        static_cast<void*>(st.sieve_pattern), static_cast<void*>(st.neg_inv_step),
        static_cast<void*>(st.neg_inv_step_k), static_cast<void*>(st.reciprocal), static_cast<void*>(st.work_offsets)})
    std::free(p);
}

void host_sieve::use_portable_code(bool portable) {
  sieve_state& st = *st_;
  st.scan = scan_generic;
  st.presieve = presieve_generic;
  uint32_t mask_limit = MASK_PRIME_LIMIT_GENERIC;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!portable && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2"))
    st.scan = __builtin_cpu_supports("avx512f") ? scan_avx512 : __builtin_cpu_supports("avx2") ? scan_avx2 : scan_bmi;
  // Masks pay while a prime clears more than a few bits per vector.
  if (!portable && __builtin_cpu_supports("avx512f")) {
    st.presieve = presieve_avx512;
    mask_limit = MASK_PRIME_LIMIT_AVX512;
  } else if (!portable && __builtin_cpu_supports("avx2")) {
    st.presieve = presieve_avx2;
    mask_limit = MASK_PRIME_LIMIT_AVX2;
  }
#else
  (void)portable;
#endif
  set_mask_primes(st, first_index_from(st, mask_limit));
}

const uint32_t* host_sieve::prime_table() const {
  return st_->prime_table;
}

uint32_t host_sieve::primes_below(uint32_t count, uint64_t exp) const {
  const sieve_state& st = *st_;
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

void host_sieve::init_class(uint32_t count, uint64_t exp, uint64_t k_start) {
  sieve_state& st = *st_;
  if (count > SIEVE_PRIMES_TABLE) count = SIEVE_PRIMES_TABLE;
  prepare_inverses(st, count, exp);
  for (uint32_t i = FIRST_SIEVE_PRIME; i < count; i++) {
    const uint32_t q = st.prime_table[i];
    const uint64_t r = st.reciprocal[i];
    const uint64_t km = reduce(k_start, q, r);
    st.prime_offsets[i] = reduce(km * st.neg_inv_step_k[i] + st.neg_inv_step[i], q, r);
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
  st.class_count = count;
  st.block_index = 0;
  st.work_end = BLOCK_FIRST;
  st.bucket_end = st.bucket_start;
  for (auto& b : st.buckets) b.clear();
}

void host_sieve::candidates(uint32_t* ktab, uint32_t n, uint32_t primes_used) {
  sieve_state& st = *st_;
  uint32_t base;
  uint32_t d;
  if (st.sieve_pos < static_cast<int32_t>(S)) {
    d = static_cast<uint32_t>(st.sieve_pos);
    base = 0u - d;
  } else {
    base = 0;
    d = 0;
    sieve_block(st, primes_used);
  }
  uint32_t written = 0;
  while (!st.scan(st, ktab, n, written, base, d)) {
    base += S;
    d = 0;
    sieve_block(st, primes_used);
  }
}
