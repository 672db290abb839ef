// find_wide_factors: finds and verifies known factors of M(p) = 2^p - 1 for
// exponents beyond korvix's usual range (100,000 to 1,000,000 and 2^32 to
// 2^64 - 1) and writes them as a self-test table:
//
//   row  p  b  k  f  kind
//
// f = 2kp + 1 divides M(p), 2^b <= f < 2^(b+1), f < 2^95, and the bit range
// b..b+1 keeps korvix's k bound (b - log2 p <= 63.9); kind is "prime" or
// "composite" (a product of two or three distinct prime factors of the same
// M(p), each of which is a prime row of the table too).
//
// The search takes random prime exponents in each band, a few dozen of them
// with every k up to 2^28 tested (factors up to 28 bits above the exponent),
// two whose 2p + 1 is prime and a factor (the smallest possible one), and two
// thousand with every k up to 2^16 (which fill the bit levels just above the
// exponent at little cost, one factor in about b for each level b). k is
// split into its classes mod 4 (f = +-1 mod 8 leaves two of them), each class
// sieved by the primes below 2^20 (and below 2p + 1, which no factor is), the
// survivors tested by 2^p mod f in Montgomery arithmetic on two 64-bit limbs.
// Every row is then checked again with GMP alone, the same check that --verify
// runs on a written file.
//
// With --form wagstaff the same search finds factors of W(p) = (2^p + 1)/3:
// f = 2kp + 1 again, but f = 1 or 3 (mod 8) and 2^p == -1 (mod f), rows below
// 2^92, the exponents mostly korvix's own (1,000,000 to 2^32 - 1), a few from
// 100,000 and a few from 2^32 up; the korvix exponents alone cover every
// kernel family's bit levels (their higher levels with composite rows). 3
// divides 2^p + 1 but never W(p): the sieve strikes its multiples, and GMP
// tests f | W(p) as 2^p == -1 (mod 3f).
//
// --pairs COUNT searches COUNT random exponents of korvix's range for both
// forms (every k below 2^17) and writes the ranges [2^b, 2^(b+1)) in which
// M(p) and W(p) both have a factor, with the complete list of each:
//
//   p  b  mersenne  wagstaff   (factors in increasing order, comma-separated)
//
// --verify-pairs checks such a table with GMP alone, testing every k of each
// range again for both forms.
//
// The committed tables were written by
//
//   find_wide_factors --seed 22 --threads 8 --rows-per-level 1 --out data/known-factors-wide.tsv
//   find_wide_factors --form wagstaff --seed 25 --threads 6 --out data/known-wagstaff-factors.tsv
//   find_wide_factors --pairs 2000 --seed 25 --threads 6 --out data/mersenne-wagstaff-pairs.tsv
//
// (the default bands below; the tables are the same for any thread count).
//
// usage: find_wide_factors [--form mersenne|wagstaff] [--seed N] [--threads N] [--rows-per-level N]
//                          [--band NAME=COUNT,KBITS[,BROAD_COUNT,BROAD_KBITS]]... --out FILE
//        find_wide_factors --pairs COUNT [--seed N] [--threads N] --out FILE
//        find_wide_factors [--form mersenne|wagstaff] --verify FILE
//        find_wide_factors --verify-pairs FILE
#include <gmp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/prime64.hpp"

namespace {

using u128 = unsigned __int128;

// ---------------------------------------------------------------- numbers

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  char buf[48];
  int i = sizeof buf;
  buf[--i] = '\0';
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i);
}

int bit_length(u128 v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

void mpz_set_u128(mpz_t z, u128 v) {
  const uint64_t limbs[2] = {static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64)};
  mpz_import(z, 2, -1, sizeof limbs[0], 0, 0, limbs);
}

// GMP's test starts with Baillie-PSW (exact below 2^64) and adds Miller-Rabin rounds.
bool gmp_prime(const mpz_t z) {
  return mpz_probab_prime_p(z, 30) != 0;
}

bool gmp_prime_u64(uint64_t n) {
  mpz_t z;
  mpz_init_set_ui(z, n);
  const bool r = gmp_prime(z);
  mpz_clear(z);
  return r;
}

// Both tests must call the exponent prime; a disagreement is a fault of one of them.
bool exponent_prime(uint64_t p) {
  const bool a = is_prime_u64(p), b = gmp_prime_u64(p);
  if (a != b) {
    fprintf(stderr, "primality tests disagree on %" PRIu64 "\n", p);
    exit(2);
  }
  return a;
}

// The k bound of a self-test range b..b+1 on exponent p, as korvix checks it.
bool within_k_bound(uint64_t p, int b) {
  return static_cast<long double>(b) - log2l(p) <= 63.9L;
}

// Deterministic on every platform (the standard distributions are not).
struct splitmix64 {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }  // the bias is of no concern here
};

// ------------------------------------------------- search arithmetic

// Arithmetic modulo an odd n < 2^95 in Montgomery form, R = 2^128.
struct montgomery128 {
  uint64_t n0, n1;
  uint64_t n_neg_inv;  // -n^-1 mod 2^64
  u128 n, one;         // one = R mod n

  explicit montgomery128(u128 modulus)
      : n0(static_cast<uint64_t>(modulus)), n1(static_cast<uint64_t>(modulus >> 64)), n(modulus) {
    uint64_t inv = n0;
    for (int i = 0; i < 5; ++i) inv *= 2 - n0 * inv;
    n_neg_inv = 0 - inv;
    one = (u128(0) - modulus) % modulus;
  }

  // a * b / R mod n for a, b < n; the values stay below 2n < 2^96, so two
  // limbs hold every intermediate.
  u128 mul(u128 a, u128 b) const {
    const uint64_t a0 = static_cast<uint64_t>(a), a1 = static_cast<uint64_t>(a >> 64);
    const uint64_t b0 = static_cast<uint64_t>(b), b1 = static_cast<uint64_t>(b >> 64);
    u128 x = u128(a0) * b0;
    uint64_t t0 = static_cast<uint64_t>(x);
    x = u128(a1) * b0 + (x >> 64);
    uint64_t t1 = static_cast<uint64_t>(x), t2 = static_cast<uint64_t>(x >> 64);
    uint64_t m = t0 * n_neg_inv;
    x = u128(m) * n0 + t0;
    x = u128(m) * n1 + t1 + (x >> 64);
    t0 = static_cast<uint64_t>(x);
    x = u128(t2) + (x >> 64);
    t1 = static_cast<uint64_t>(x);
    t2 = static_cast<uint64_t>(x >> 64);

    x = u128(a0) * b1 + t0;
    t0 = static_cast<uint64_t>(x);
    x = u128(a1) * b1 + t1 + (x >> 64);
    t1 = static_cast<uint64_t>(x);
    t2 += static_cast<uint64_t>(x >> 64);
    m = t0 * n_neg_inv;
    x = u128(m) * n0 + t0;
    x = u128(m) * n1 + t1 + (x >> 64);
    t0 = static_cast<uint64_t>(x);
    t1 = t2 + static_cast<uint64_t>(x >> 64);
    u128 r = (u128(t1) << 64) | t0;
    if (r >= n) r -= n;
    return r;
  }

  // 2^p mod n in Montgomery form, left to right: squarings, and a doubling per set bit.
  u128 two_power(uint64_t p) const {
    u128 x = one + one;
    if (x >= n) x -= n;
    for (int bit = 62 - __builtin_clzll(p); bit >= 0; --bit) {
      x = mul(x, x);
      if ((p >> bit) & 1) {
        x += x;
        if (x >= n) x -= n;
      }
    }
    return x;
  }

  // 2^p == 1 (mod n), or 2^p == -1 (mod n) (n - one is -R mod n; one is never 0 for n > 1).
  bool two_power_is(uint64_t p, bool minus_one) const { return two_power(p) == (minus_one ? n - one : one); }
};

// The two number forms: M(p) = 2^p - 1 and W(p) = (2^p + 1)/3. A factor f =
// 2kp + 1 of M(p) has f = +-1 (mod 8) (2 is a square mod f); one of W(p) has
// f = 1 or 3 (mod 8) (-2 = 2 * 2^p is a square mod f), and then 2^p == -1.
struct number_form {
  const char* name;        // as --form takes it
  const char* number;      // in the messages
  bool plus_one;           // 2^p + 1 rather than 2^p - 1
  unsigned f_mod_8;        // bit r set: f = r (mod 8) is possible
  uint64_t germain_mod_4;  // p mod 4 for which a prime 2p + 1 divides the number
  int f_limit_bits;        // table rows have f < 2^f_limit_bits
};
const number_form MERSENNE{"mersenne", "2^p - 1", false, (1u << 1) | (1u << 7), 3, 95};
// The Wagstaff rows serve kernels that end at 2^92.
const number_form WAGSTAFF{"wagstaff", "(2^p + 1)/3", true, (1u << 1) | (1u << 3), 1, 92};

bool gmp_divides_mersenne(uint64_t p, const mpz_t f) {
  mpz_t two, r, e;
  mpz_inits(two, r, e, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(e, p);
  mpz_powm(r, two, e, f);
  const bool one = mpz_cmp_ui(r, 1) == 0;
  mpz_clears(two, r, e, nullptr);
  return one;
}

// f | (2^p + 1)/3 exactly when 3f | 2^p + 1: no separate rule for the factor 3
// (3 divides 2^p + 1, but 9 does not for a prime p > 3, so 3 never divides W(p)).
bool gmp_divides_wagstaff(uint64_t p, const mpz_t f) {
  mpz_t two, r, e, m;
  mpz_inits(two, r, e, m, nullptr);
  mpz_set_ui(two, 2);
  mpz_set_ui(e, p);
  mpz_mul_ui(m, f, 3);
  mpz_powm(r, two, e, m);
  mpz_add_ui(r, r, 1);
  const bool divides = mpz_cmp(r, m) == 0;
  mpz_clears(two, r, e, m, nullptr);
  return divides;
}

bool gmp_divides(const number_form& form, uint64_t p, const mpz_t f) {
  return mpz_cmp_ui(f, 1) > 0 && (form.plus_one ? gmp_divides_wagstaff(p, f) : gmp_divides_mersenne(p, f));
}

// The search arithmetic against GMP on random moduli of every width it meets,
// before any search trusts it.
void check_search_arithmetic(uint64_t seed) {
  splitmix64 rng{seed ^ 0x5EA7C4ULL};
  mpz_t f, r, two, e;
  mpz_inits(f, r, two, e, nullptr);
  mpz_set_ui(two, 2);
  for (int i = 0; i < 20000; ++i) {
    const int bits = 2 + static_cast<int>(i % 94);
    u128 n = (u128(rng.next()) << 64) | rng.next();
    n &= (u128(1) << bits) - 1;
    n |= (u128(1) << (bits - 1)) | 1;
    if (n < 3) n = 3;
    const uint64_t p = rng.next() >> rng.below(64);
    if (p < 2) continue;
    montgomery128 m(n);
    // 2^p mod n through the Montgomery path, read back out of the form.
    const u128 x = m.mul(m.two_power(p), 1);
    mpz_set_u128(f, n);
    mpz_set_ui(e, p);
    mpz_powm(r, two, e, f);
    mpz_t mine;
    mpz_init(mine);
    mpz_set_u128(mine, x);
    if (mpz_cmp(mine, r) != 0) {
      fprintf(stderr, "search arithmetic wrong: 2^%" PRIu64 " mod %s\n", p, u128_text(n).c_str());
      exit(2);
    }
    mpz_clear(mine);
  }
  mpz_clears(f, r, two, e, nullptr);
}

// ------------------------------------------------------------ the search

constexpr uint32_t SIEVE_LIMIT = 1u << 20;
constexpr uint64_t SEGMENT_BITS = 1u << 18;

std::vector<uint32_t> odd_primes_below(uint32_t limit) {
  std::vector<bool> composite(limit, false);
  std::vector<uint32_t> primes;
  for (uint32_t i = 3; i < limit; i += 2) {
    if (composite[i]) continue;
    primes.push_back(i);
    for (uint64_t j = uint64_t(i) * i; j < limit; j += 2 * i) composite[j] = true;
  }
  return primes;
}

uint64_t inverse_mod(uint64_t a, uint64_t q) {  // a and q coprime, q < 2^32
  int64_t t = 0, new_t = 1;
  int64_t r = static_cast<int64_t>(q), new_r = static_cast<int64_t>(a % q);
  while (new_r != 0) {
    const int64_t quo = r / new_r;
    int64_t tmp = t - quo * new_t;
    t = new_t;
    new_t = tmp;
    tmp = r - quo * new_r;
    r = new_r;
    new_r = tmp;
  }
  return static_cast<uint64_t>(t < 0 ? t + static_cast<int64_t>(q) : t);
}

struct band {
  std::string name;
  uint64_t lo, hi;   // exponents in [lo, hi)
  int count;         // random exponents searched deep:
  int k_bits;        // every k < 2^k_bits tested
  int broad_count;   // and many more searched to small k, where a bit level
  int broad_k_bits;  // just above the exponent's costs little to reach
};

struct exponent_job {
  size_t band_index;
  uint64_t p;
  int k_bits;
  bool germain;  // chosen for its factor 2p + 1
  bool broad;    // of the many searched to small k
};

struct search_item {
  size_t job;
  uint32_t k_class;  // k mod 4
  uint64_t p;
  int k_bits;
  const number_form* form;
};

struct item_result {
  uint64_t candidates = 0;
  std::vector<uint64_t> hits;  // k with 2^p == 1 mod 2kp + 1
};

// Every k = 4j + c in 1 .. 2^k_bits - 1 of one class whose f has no prime
// factor below the sieve limit (nor below 2p + 1), tested.
item_result search_class(uint64_t p, uint32_t c, int k_bits, const std::vector<uint32_t>& primes,
                         const number_form& form) {
  item_result out;
  const uint64_t k_end = uint64_t(1) << k_bits;  // k < k_end
  const uint64_t j_end = (k_end - c + 3) / 4;
  const uint64_t j_begin = c == 0 ? 1 : 0;
  // f = 8p j + (2cp + 1): q divides it for j == -(2cp + 1) / (8p) mod q.
  std::vector<uint32_t> qs, next;
  // Primes beyond the length of the class strike once at most: not worth their set-up.
  const uint64_t q_limit = std::min<uint64_t>(2 * p, std::max<uint64_t>(4096, j_end));
  for (uint32_t q : primes) {
    if (q > q_limit) break;
    if (q == p) continue;  // never divides f
    const uint64_t pm = p % q;
    const uint64_t inv = inverse_mod((8 * pm) % q, q);
    const uint64_t f0 = (2 * c * pm + 1) % q;
    const uint64_t r = (q - f0) % q * inv % q;
    qs.push_back(q);
    next.push_back(static_cast<uint32_t>(r));
  }
  std::vector<uint64_t> seg(SEGMENT_BITS / 64);
  std::vector<uint64_t> pos(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) pos[i] = next[i];  // first j with q | f, from j = 0
  for (uint64_t j0 = 0; j0 < j_end; j0 += SEGMENT_BITS) {
    const uint64_t len = std::min<uint64_t>(SEGMENT_BITS, j_end - j0);
    std::fill(seg.begin(), seg.end(), 0);
    for (size_t i = 0; i < qs.size(); ++i) {
      const uint64_t q = qs[i];
      uint64_t j = pos[i];
      for (; j < j0 + len; j += q) seg[(j - j0) >> 6] |= uint64_t(1) << ((j - j0) & 63);
      pos[i] = j;
    }
    for (uint64_t i = 0; i < len; ++i) {
      if ((seg[i >> 6] >> (i & 63)) & 1) continue;
      const uint64_t j = j0 + i;
      if (j < j_begin) continue;
      const uint64_t k = 4 * j + c;
      const u128 f = 2 * u128(k) * p + 1;
      ++out.candidates;
      if (montgomery128(f).two_power_is(p, form.plus_one)) out.hits.push_back(k);
    }
  }
  return out;
}

// The classes of k mod 4 whose f = 2kp + 1 can divide the number.
std::vector<uint32_t> live_classes(const number_form& form, uint64_t p) {
  std::vector<uint32_t> out;
  for (uint32_t c = 0; c < 4; ++c)
    if ((form.f_mod_8 >> ((2 * c * (p & 7) + 1) & 7)) & 1) out.push_back(c);
  return out;
}

// The items on a pool of threads, the widest first so that the threads end
// together; the results in the order of the items.
std::vector<item_result> run_search(const std::vector<search_item>& items, uint64_t threads,
                                    const std::vector<uint32_t>& primes) {
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return items[x].k_bits != items[y].k_bits ? items[x].k_bits > items[y].k_bits : items[x].p > items[y].p;
  });
  std::vector<item_result> results(items.size());
  std::atomic<size_t> next_item{0};
  std::vector<std::thread> pool;
  for (uint64_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t n; (n = next_item.fetch_add(1)) < order.size();) {
        const search_item& it = items[order[n]];
        results[order[n]] = search_class(it.p, it.k_class, it.k_bits, primes, *it.form);
      }
    });
  for (std::thread& t : pool) t.join();
  return results;
}

// ---------------------------------------------------------------- rows

struct row {
  uint64_t p;
  int b;
  uint64_t k;
  u128 f;
  bool prime;
  std::vector<u128> parts;  // the prime factors of a composite row
  size_t band_index;
};

// Prime factors of one exponent and the products of two or three of them that fit a row.
std::vector<row> rows_of_exponent(uint64_t p, std::vector<u128> primes, size_t band_index, int f_limit_bits) {
  std::sort(primes.begin(), primes.end());
  std::vector<row> out;
  const u128 f_limit = u128(1) << f_limit_bits;
  auto add = [&](const std::vector<u128>& parts) {
    // The product is checked for overflow factor by factor, below the limit.
    u128 f = 1;
    for (u128 q : parts) {
      if (f > f_limit / q) return;
      f *= q;
    }
    if (f >= f_limit) return;
    const int b = bit_length(f) - 1;
    if (!within_k_bound(p, b)) return;
    row r{p, b, static_cast<uint64_t>((f - 1) / (2 * u128(p))), f, parts.size() == 1, {}, band_index};
    if (parts.size() > 1) r.parts = parts;
    out.push_back(r);
  };
  for (size_t i = 0; i < primes.size(); ++i) {
    add({primes[i]});
    for (size_t j = i + 1; j < primes.size(); ++j) {
      add({primes[i], primes[j]});
      for (size_t l = j + 1; l < primes.size(); ++l) add({primes[i], primes[j], primes[l]});
    }
  }
  return out;
}

// Up to per_level rows of each bit level of a band, primes first and from as
// many exponents as the level has, the choice among equals drawn at random;
// then the prime factors of the chosen composites.
std::vector<row> choose_rows(std::vector<row> all, int per_level, splitmix64& rng) {
  std::map<int, std::vector<row>> by_level;
  for (row& r : all) by_level[r.b].push_back(r);
  std::vector<row> chosen;
  std::set<std::pair<uint64_t, std::string>> taken;
  for (auto& [b, level] : by_level) {
    for (size_t i = level.size(); i > 1; --i) std::swap(level[i - 1], level[rng.below(i)]);
    std::stable_sort(level.begin(), level.end(), [](const row& x, const row& y) { return x.prime > y.prime; });
    std::set<uint64_t> exponents;
    int n = 0;
    for (int pass = 0; pass < 2 && n < per_level; ++pass)
      for (const row& r : level) {
        if (n == per_level) break;
        const auto key = std::make_pair(r.p, u128_text(r.f));
        if (taken.count(key) || (pass == 0 && exponents.count(r.p))) continue;
        taken.insert(key);
        exponents.insert(r.p);
        chosen.push_back(r);
        ++n;
      }
  }
  const size_t chosen_before_parts = chosen.size();
  for (size_t i = 0; i < chosen_before_parts; ++i)
    for (u128 q : chosen[i].parts) {
      const auto key = std::make_pair(chosen[i].p, u128_text(q));
      if (taken.count(key)) continue;
      for (const row& r : all)
        if (r.p == chosen[i].p && r.f == q) {
          chosen.push_back(r);
          taken.insert(key);
          break;
        }
    }
  return chosen;
}

// ------------------------------------------------------- the GMP check

// Bit-level families of the kernels' self-test ranges.
struct family {
  const char* name;
  int from, to;
};
const family families[] = {{"below 2^64", 0, 63}, {"60-72", 60, 72}, {"61-71", 61, 71},
                           {"63-69", 63, 69},     {"64-78", 64, 78}, {"64-91", 64, 91}};
// Bit-level spans every exponent from 2^32 up must cover together.
const family large_spans[] = {
    {"b < 64", 0, 63}, {"64 <= b < 72", 64, 71}, {"72 <= b < 80", 72, 79}, {"80 <= b < 92", 80, 91}};

bool digits_only(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Coverage of the bit-level families, for each exponent group.
int mersenne_coverage(const std::vector<uint64_t>& exps, const std::vector<int>& levels, bool print_summary) {
  int faults = 0;
  for (int group = 0; group < 2; ++group) {
    const char* group_name = group == 0 ? "p 100000..999999" : "p 2^32..2^64-1";
    auto count = [&](const family& fam) {
      int n = 0;
      for (size_t i = 0; i < exps.size(); ++i)
        if (levels[i] >= fam.from && levels[i] <= fam.to && ((exps[i] >> 32 != 0) == (group == 1))) ++n;
      return n;
    };
    if (print_summary) printf("%s:", group_name);
    for (const family& fam : families) {
      const int n = count(fam);
      if (print_summary) printf(" %s: %d", fam.name, n);
      if (n < 2) {
        fprintf(stderr, "%s: fewer than two rows in the bit levels %s\n", group_name, fam.name);
        ++faults;
      }
    }
    if (group == 1)
      for (const family& span : large_spans) {
        const int n = count(span);
        if (print_summary) printf("; %s: %d", span.name, n);
        if (n < 2) {
          fprintf(stderr, "%s: fewer than two rows with %s\n", group_name, span.name);
          ++faults;
        }
      }
    if (print_summary) printf("\n");
  }
  return faults;
}

// The Wagstaff rows serve korvix's exponents from 1,000,000 to 2^32 - 1 on
// their own; a few more from below and from 2^32 up.
int wagstaff_coverage(const std::vector<uint64_t>& exps, const std::vector<int>& levels, bool print_summary) {
  int faults = 0, below = 0, above = 0;
  for (size_t i = 0; i < exps.size(); ++i)
    if (levels[i] >= 0) {
      below += exps[i] < 1000000;
      above += exps[i] >> 32 != 0;
    }
  if (print_summary) printf("p 1000000..2^32-1:");
  for (const family& fam : families) {
    int n = 0;
    for (size_t i = 0; i < exps.size(); ++i)
      if (levels[i] >= fam.from && levels[i] <= fam.to && exps[i] >= 1000000 && exps[i] >> 32 == 0) ++n;
    if (print_summary) printf(" %s: %d", fam.name, n);
    if (n < 2) {
      fprintf(stderr, "p 1000000..2^32-1: fewer than two rows in the bit levels %s\n", fam.name);
      ++faults;
    }
  }
  if (print_summary) printf("; p below 1000000: %d; p from 2^32: %d\n", below, above);
  if (below < 2) {
    fprintf(stderr, "fewer than two rows with p below 1000000\n");
    ++faults;
  }
  if (above < 2) {
    fprintf(stderr, "fewer than two rows with p from 2^32\n");
    ++faults;
  }
  return faults;
}

struct parsed_row {
  std::string p, b, k, f, kind;
};

// Checks every row with GMP (and the exponent with is_prime_u64 too): the
// columns, p prime and in range, f = 2kp + 1, the bit level, f below the
// form's limit, the k bound, f divides the number, and the kind: a prime f, or
// a composite one that is the product of distinct prime rows of the same
// exponent. Then the coverage of the kernels' bit-level families. Returns the
// number of faults.
int verify_rows(const std::vector<parsed_row>& rows, const number_form& form, bool print_summary) {
  int faults = 0;
  auto fault = [&](size_t i, const std::string& what) {
    fprintf(stderr, "row %zu: %s\n", i, what.c_str());
    ++faults;
  };
  mpz_t p, k, f, want, limit, q;
  mpz_inits(p, k, f, want, limit, q, nullptr);
  mpz_ui_pow_ui(limit, 2, form.f_limit_bits);
  std::map<std::string, std::vector<std::string>> primes_of;  // p -> prime f
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<uint64_t> exps(rows.size());
  std::vector<int> levels(rows.size(), -1);
  for (size_t i = 0; i < rows.size(); ++i) {
    const parsed_row& r = rows[i];
    if (!digits_only(r.p) || !digits_only(r.b) || !digits_only(r.k) || !digits_only(r.f) ||
        (r.kind != "prime" && r.kind != "composite")) {
      fault(i, "malformed column");
      continue;
    }
    mpz_set_str(p, r.p.c_str(), 10);
    mpz_set_str(k, r.k.c_str(), 10);
    mpz_set_str(f, r.f.c_str(), 10);
    if (mpz_sizeinbase(p, 2) > 64) {
      fault(i, "p beyond 64 bits");
      continue;
    }
    const uint64_t pv = std::strtoull(r.p.c_str(), nullptr, 10);
    if (form.plus_one) {
      if (pv < 100000) fault(i, "p outside 100000..2^64-1");
    } else if ((pv < 100000 || pv >= 1000000) && pv >> 32 == 0) {
      fault(i, "p outside 100000..999999 and 2^32..2^64-1");
    }
    if (!is_prime_u64(pv) || !gmp_prime(p)) fault(i, "p is not prime");
    const int b = r.b.size() > 3 ? 999 : std::atoi(r.b.c_str());
    if (mpz_sgn(k) == 0) fault(i, "k is 0");
    mpz_mul(want, k, p);
    mpz_mul_2exp(want, want, 1);
    mpz_add_ui(want, want, 1);
    if (mpz_cmp(want, f) != 0) fault(i, "f is not 2kp + 1");
    if (mpz_cmp(f, limit) >= 0) fault(i, "f not below 2^" + std::to_string(form.f_limit_bits));
    if (static_cast<int>(mpz_sizeinbase(f, 2)) - 1 != b) fault(i, "f not in bit level b");
    if (mpz_sizeinbase(k, 2) > 64 || static_cast<long double>(mpz_get_d(k)) >= powl(2.0L, 63.9L))
      fault(i, "k not below 2^63.9");
    if (b < 95 && !within_k_bound(pv, b)) fault(i, "b - log2 p beyond 63.9");
    if (!gmp_divides(form, pv, f)) fault(i, std::string("f does not divide ") + form.number);
    const bool prime = gmp_prime(f);
    if (prime != (r.kind == "prime")) fault(i, prime ? "a prime f marked composite" : "a composite f marked prime");
    if (!seen.insert({r.p, r.f}).second) fault(i, "repeats an earlier (p, f)");
    if (prime) primes_of[r.p].push_back(r.f);
    exps[i] = pv;
    levels[i] = b;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].kind != "composite" || levels[i] < 0) continue;
    mpz_set_str(f, rows[i].f.c_str(), 10);
    int parts = 0;
    for (const std::string& text : primes_of[rows[i].p]) {
      mpz_set_str(q, text.c_str(), 10);
      if (mpz_divisible_p(f, q)) {
        mpz_divexact(f, f, q);
        ++parts;
        if (mpz_divisible_p(f, q)) fault(i, "a square factor");
      }
    }
    if (mpz_cmp_ui(f, 1) != 0 || parts < 2) fault(i, "composite f is not a product of the exponent's prime rows");
  }
  if (form.plus_one)
    faults += wagstaff_coverage(exps, levels, print_summary);
  else
    faults += mersenne_coverage(exps, levels, print_summary);
  mpz_clears(p, k, f, want, limit, q, nullptr);
  return faults;
}

const char* const HEADER = "row\tp\tb\tk\tf\tkind";

// The rows of a tab-separated file after its header, each as its columns
// (the first one, the row number of a factor table, checked and dropped when
// numbered). Returns false when the file cannot be read as a table at all.
bool read_table(const char* path, const char* header_text, size_t columns, bool numbered,
                std::vector<std::vector<std::string>>* rows, int* faults) {
  FILE* in = fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
    return false;
  }
  char line[1024];
  bool header = true;
  while (fgets(line, sizeof line, in) != nullptr) {
    std::string s(line);
    if (s.empty() || s.back() != '\n') {
      fprintf(stderr, "line %zu: too long or not ended\n", rows->size() + 2);
      ++*faults;
      break;
    }
    s.pop_back();
    if (header) {
      if (s != header_text) {
        fprintf(stderr, "unexpected header: %s\n", s.c_str());
        fclose(in);
        return false;
      }
      header = false;
      continue;
    }
    std::vector<std::string> cols;
    size_t start = 0;
    for (size_t tab; (tab = s.find('\t', start)) != std::string::npos; start = tab + 1)
      cols.push_back(s.substr(start, tab - start));
    cols.push_back(s.substr(start));
    if (cols.size() != columns || (numbered && cols[0] != std::to_string(rows->size()))) {
      fprintf(stderr, "row %zu: not %s columns or out of order\n", rows->size(), columns == 6 ? "six" : "four");
      ++*faults;
      rows->push_back(std::vector<std::string>(numbered ? columns - 1 : columns));
      continue;
    }
    if (numbered) cols.erase(cols.begin());
    rows->push_back(cols);
  }
  fclose(in);
  if (header) {
    fprintf(stderr, "%s: no header\n", path);
    return false;
  }
  if (rows->empty()) {
    fprintf(stderr, "%s: no rows\n", path);
    return false;
  }
  return true;
}

int verify_file(const char* path, const number_form& form) {
  std::vector<std::vector<std::string>> cols;
  int faults = 0;
  if (!read_table(path, HEADER, 6, true, &cols, &faults)) return 1;
  std::vector<parsed_row> rows;
  for (const auto& c : cols) rows.push_back({c[0], c[1], c[2], c[3], c[4]});
  faults += verify_rows(rows, form, true);
  if (faults != 0) {
    fprintf(stderr, "%s: %d faults in %zu rows\n", path, faults, rows.size());
    return 1;
  }
  printf("%s: all %zu rows verified\n", path, rows.size());
  return 0;
}

// ----------------------------------------------------------------- main

std::vector<band> default_bands(const number_form& form) {
  const uint64_t span = uint64_t(1) << 32;
  if (form.plus_one)
    // Mostly korvix's exponents, 1,000,000 to 2^32 - 1: their prime factors
    // reach about 2^60 and the products of two or three of them the levels
    // above; a few exponents from below and from 2^32 up.
    return {
        {"1e5", 100000, 1000000, 2, 20, 20, 12},
        {"1e6", 1000000, uint64_t(1) << 24, 12, 28, 2000, 18},
        {"2^24", uint64_t(1) << 24, uint64_t(1) << 28, 12, 28, 2000, 18},
        {"2^28", uint64_t(1) << 28, span, 12, 28, 2000, 18},
        {"2^32", span, span + span, 2, 20, 20, 12},
        {"2^63", uint64_t(1) << 63, (uint64_t(1) << 63) + span, 4, 28, 20, 12},
    };
  return {
      {"1e5", 100000, 1000000, 40, 28, 2000, 16},
      {"2^32", uint64_t(1) << 32, (uint64_t(1) << 32) + span, 30, 28, 2000, 16},
      {"2^33", uint64_t(1) << 33, (uint64_t(1) << 33) + span, 30, 28, 2000, 16},
      {"2^40", uint64_t(1) << 40, (uint64_t(1) << 40) + span, 30, 28, 2000, 16},
      {"2^48", uint64_t(1) << 48, (uint64_t(1) << 48) + span, 30, 28, 2000, 16},
      {"2^56", uint64_t(1) << 56, (uint64_t(1) << 56) + span, 40, 28, 2000, 16},
      {"2^63", uint64_t(1) << 63, (uint64_t(1) << 63) + span, 60, 28, 2000, 16},
      {"2^64", 0 - span, 0, 20, 28, 2000, 16},  // hi 0 stands for 2^64
  };
}

bool in_band(const band& bd, uint64_t p) {
  return p >= bd.lo && (bd.hi == 0 || p < bd.hi);
}

uint64_t band_width(const band& bd) {
  return bd.hi - bd.lo;
}  // 2^64 - lo when hi is 0

// The first prime from x up inside the band, or 0.
uint64_t next_prime_in(const band& bd, uint64_t x) {
  for (uint64_t p = x | 1; in_band(bd, p) && p >= x; p += 2)
    if (exponent_prime(p)) return p;
  return 0;
}

// The first p from x up with 2p + 1 prime and p in the form's class mod 4
// (3 for M(p), 1 for W(p)): then 2p + 1 divides the number.
uint64_t next_germain_in(const band& bd, uint64_t x, const number_form& form) {
  mpz_t f;
  mpz_init(f);
  uint64_t found = 0;
  uint64_t p = x - (x & 3) + form.germain_mod_4;
  if (p < x) p += 4;
  for (; in_band(bd, p) && p >= x; p += 4) {
    mpz_set_u128(f, 2 * u128(p) + 1);
    if (gmp_prime(f) && exponent_prime(p)) {
      found = p;
      break;
    }
  }
  mpz_clear(f);
  return found;
}

// Writes a table through a temporary file, so that a failed run leaves the old one.
bool write_table(const char* path, const char* header, const std::vector<std::string>& lines) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* out = fopen(tmp.c_str(), "w");
  if (out == nullptr) {
    fprintf(stderr, "cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  fprintf(out, "%s\n", header);
  for (const std::string& l : lines) fprintf(out, "%s\n", l.c_str());
  if (fflush(out) != 0 || ferror(out) != 0 || fclose(out) != 0 || rename(tmp.c_str(), path) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

// ------------------------------------------------- Mersenne and Wagstaff pairs

// Ranges [2^b, 2^(b+1)) of an exponent p in which both M(p) and W(p) have a
// factor, with the complete lists of both. The ranges are narrow enough (at
// most 2^17 values of k) for GMP to test every k again, and low enough that
// no composite divisor fits in them ((2p + 1)^2 lies above).
constexpr int PAIR_K_BITS = 17;
const char* const PAIRS_HEADER = "p\tb\tmersenne\twagstaff";

// The first and last k with 2kp + 1 in [2^b, 2^(b+1)); b < 96.
void k_range(uint64_t p, int b, u128* k_lo, u128* k_hi) {
  const u128 two_p = 2 * u128(p);
  *k_lo = ((u128(1) << b) - 1 + two_p - 1) / two_p;
  *k_hi = ((u128(1) << (b + 1)) - 2) / two_p;
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& x : parts) s += (s.empty() ? "" : ",") + x;
  return s;
}

// The divisors of the number among 2kp + 1 for every k of the range, each
// tested by GMP alone.
std::vector<std::string> gmp_scan(const number_form& form, uint64_t p, u128 k_lo, u128 k_hi) {
  std::vector<std::string> out;
  mpz_t f;
  mpz_init(f);
  for (u128 k = k_lo; k <= k_hi; ++k) {
    mpz_set_u128(f, 2 * k * p + 1);
    if (gmp_divides(form, p, f)) out.push_back(u128_text(2 * k * p + 1));
  }
  mpz_clear(f);
  return out;
}

// Checks every row: p prime and in korvix's range, the range small enough to
// scan, and each list exactly the divisors GMP finds in it. Returns the
// number of faults.
int verify_pairs(const std::vector<std::vector<std::string>>& rows) {
  int faults = 0;
  auto fault = [&](size_t i, const std::string& what) {
    fprintf(stderr, "row %zu: %s\n", i, what.c_str());
    ++faults;
  };
  std::set<std::pair<std::string, std::string>> seen;
  std::set<uint64_t> exponents;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& r = rows[i];
    bool ok = digits_only(r[0]) && digits_only(r[1]) && r[0].size() <= 19 && r[1].size() <= 2;
    std::vector<std::string> lists[2];
    for (int n = 0; n < 2; ++n) {
      size_t start = 0;
      for (size_t comma;; start = comma + 1) {
        comma = r[2 + n].find(',', start);
        lists[n].push_back(r[2 + n].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        ok = ok && digits_only(lists[n].back());
        if (comma == std::string::npos) break;
      }
    }
    if (!ok) {
      fault(i, "malformed column");
      continue;
    }
    const uint64_t p = std::strtoull(r[0].c_str(), nullptr, 10);
    const int b = std::atoi(r[1].c_str());
    if (p < 1000000 || p >> 32 != 0) fault(i, "p outside 1000000..2^32-1");
    if (!exponent_prime(p)) fault(i, "p is not prime");
    if (!seen.insert({r[0], r[1]}).second) fault(i, "repeats an earlier (p, b)");
    u128 k_lo = 0, k_hi = 0;
    if (b > 94) {
      fault(i, "b beyond 94");
      continue;
    }
    k_range(p, b, &k_lo, &k_hi);
    if (k_hi < k_lo) {
      fault(i, "no k in the range");
      continue;
    }
    if (k_hi - k_lo >= u128(1) << PAIR_K_BITS) {
      fault(i, "range too wide to scan again");
      continue;
    }
    const number_form* forms[2] = {&MERSENNE, &WAGSTAFF};
    for (int n = 0; n < 2; ++n) {
      const std::vector<std::string> want = gmp_scan(*forms[n], p, k_lo, k_hi);
      if (join(want) != r[2 + n])
        fault(i, std::string(forms[n]->name) + " factors not the complete list of the range (GMP finds " +
                     (want.empty() ? "none" : join(want)) + ")");
    }
    exponents.insert(p);
  }
  if (exponents.size() < 12) {
    fprintf(stderr, "fewer than twelve exponents\n");
    ++faults;
  }
  return faults;
}

int verify_pairs_file(const char* path) {
  std::vector<std::vector<std::string>> rows;
  int faults = 0;
  if (!read_table(path, PAIRS_HEADER, 4, false, &rows, &faults)) return 1;
  faults += verify_pairs(rows);
  if (faults != 0) {
    fprintf(stderr, "%s: %d faults in %zu rows\n", path, faults, rows.size());
    return 1;
  }
  printf("%s: all %zu rows verified\n", path, rows.size());
  return 0;
}

// Random prime exponents of korvix's range, spread evenly over their bit
// lengths 21 to 32; for each every k below 2^17 of both forms searched, and
// the levels searched whole in which both numbers have a factor kept.
int write_pairs(uint64_t seed, uint64_t threads, uint64_t count, const char* out_path) {
  printf("find_wide_factors: pairs of Mersenne and Wagstaff factors, seed %" PRIu64 ", %" PRIu64 " threads, %" PRIu64
         " exponents\n",
         seed, threads, count);
  check_search_arithmetic(seed);
  splitmix64 rng{seed ^ 0x9A125ULL};
  std::vector<uint64_t> exps;
  std::set<uint64_t> picked;
  while (exps.size() < count) {
    const int e = 20 + static_cast<int>(rng.below(12));
    const band bd{"", uint64_t(1) << e, uint64_t(2) << e, 0, 0, 0, 0};
    const uint64_t p = next_prime_in(bd, bd.lo + rng.below(bd.lo));
    if (p != 0 && picked.insert(p).second) exps.push_back(p);
  }
  const number_form* forms[2] = {&MERSENNE, &WAGSTAFF};
  std::vector<search_item> items;
  for (size_t j = 0; j < exps.size(); ++j)
    for (const number_form* form : forms)
      for (uint32_t c : live_classes(*form, exps[j])) items.push_back({j, c, exps[j], PAIR_K_BITS, form});
  const std::vector<item_result> results = run_search(items, threads, odd_primes_below(SIEVE_LIMIT));
  // exponent -> level -> factors of each form
  std::map<uint64_t, std::map<int, std::array<std::vector<u128>, 2>>> by_level;
  uint64_t candidates = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    candidates += results[i].candidates;
    for (uint64_t k : results[i].hits) {
      const u128 f = 2 * u128(k) * items[i].p + 1;
      by_level[items[i].p][bit_length(f) - 1][items[i].form->plus_one ? 1 : 0].push_back(f);
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (auto& [p, levels] : by_level)
    for (auto& [b, lists] : levels) {
      u128 k_lo = 0, k_hi = 0;
      k_range(p, b, &k_lo, &k_hi);
      if (lists[0].empty() || lists[1].empty() || k_hi >> PAIR_K_BITS != 0) continue;  // the level searched in part
      std::vector<std::string> row{std::to_string(p), std::to_string(b)};
      for (std::vector<u128>& l : lists) {
        std::sort(l.begin(), l.end());
        std::vector<std::string> text;
        for (u128 f : l) text.push_back(u128_text(f));
        row.push_back(join(text));
      }
      rows.push_back(row);
    }
  printf("%" PRIu64 " candidates after the sieve, %zu ranges with factors of both forms\n", candidates, rows.size());
  const int faults = verify_pairs(rows);
  if (faults != 0) {
    fprintf(stderr, "%d faults in the table; nothing written\n", faults);
    return 1;
  }
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r[0] + "\t" + r[1] + "\t" + r[2] + "\t" + r[3]);
  if (!write_table(out_path, PAIRS_HEADER, lines)) return 1;
  printf("%zu rows written to %s\n", lines.size(), out_path);
  return 0;
}

// ------------------------------------------------------ the factor table

int write_factor_table(const number_form& form, const std::vector<band>& bands, uint64_t seed, uint64_t threads,
                       uint64_t per_level, const char* out_path) {
  printf("find_wide_factors: %s, seed %" PRIu64 ", %" PRIu64 " threads, %" PRIu64 " rows per bit level and band\n",
         form.number, seed, threads, per_level);
  check_search_arithmetic(seed);

  // The exponents: random primes of each band, and two whose 2p + 1 is a factor.
  splitmix64 rng{seed};
  std::vector<exponent_job> jobs;
  for (size_t bi = 0; bi < bands.size(); ++bi) {
    const band& bd = bands[bi];
    std::set<uint64_t> picked;
    for (int g = 0; g < 2 && bd.count > 0;) {
      const uint64_t p = next_germain_in(bd, bd.lo + rng.below(band_width(bd) - band_width(bd) / 8), form);
      if (p == 0 || !picked.insert(p).second) continue;
      jobs.push_back({bi, p, bd.k_bits, true, false});
      ++g;
    }
    for (int n = 0; n < bd.count + bd.broad_count;) {
      const uint64_t p = next_prime_in(bd, bd.lo + rng.below(band_width(bd)));
      if (p == 0 || !picked.insert(p).second) continue;
      jobs.push_back({bi, p, n < bd.count ? bd.k_bits : bd.broad_k_bits, false, n >= bd.count});
      ++n;
    }
  }

  // Two classes of k per exponent.
  std::vector<search_item> items;
  for (size_t j = 0; j < jobs.size(); ++j)
    for (uint32_t c : live_classes(form, jobs[j].p)) items.push_back({j, c, jobs[j].p, jobs[j].k_bits, &form});
  const auto started = std::chrono::steady_clock::now();
  const std::vector<item_result> results = run_search(items, threads, odd_primes_below(SIEVE_LIMIT));
  printf("searched %zu exponents in %.0f s\n", jobs.size(),
         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // Prime factors per exponent; a composite hit is a product of smaller ones.
  std::vector<std::vector<u128>> found(jobs.size());
  std::vector<uint64_t> candidates(jobs.size(), 0), composite_hits(jobs.size(), 0);
  mpz_t z;
  mpz_init(z);
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t j = items[i].job;
    candidates[j] += results[i].candidates;
    for (uint64_t k : results[i].hits) {
      const u128 f = 2 * u128(k) * jobs[j].p + 1;
      mpz_set_u128(z, f);
      if (gmp_prime(z))
        found[j].push_back(f);
      else
        ++composite_hits[j];
    }
  }
  mpz_clear(z);
  for (size_t j = 0; j < jobs.size(); ++j)
    if (jobs[j].germain && std::find(found[j].begin(), found[j].end(), 2 * u128(jobs[j].p) + 1) == found[j].end()) {
      fprintf(stderr, "the search missed the factor 2p + 1 of %s for p = %" PRIu64 "\n", form.number, jobs[j].p);
      return 2;
    }

  std::vector<row> table;
  for (size_t bi = 0; bi < bands.size(); ++bi) {
    const band& bd = bands[bi];
    uint64_t n_exp = 0, n_broad = 0, cand = 0, n_prime = 0, n_comp = 0;
    uint64_t p_min = UINT64_MAX, p_max = 0;
    std::vector<row> all;
    for (size_t j = 0; j < jobs.size(); ++j) {
      if (jobs[j].band_index != bi) continue;
      ++(jobs[j].broad ? n_broad : n_exp);
      cand += candidates[j];
      n_prime += found[j].size();
      n_comp += composite_hits[j];
      p_min = std::min(p_min, jobs[j].p);
      p_max = std::max(p_max, jobs[j].p);
      std::vector<row> rs = rows_of_exponent(jobs[j].p, found[j], bi, form.f_limit_bits);
      all.insert(all.end(), rs.begin(), rs.end());
    }
    if (n_exp + n_broad == 0) continue;
    std::vector<row> chosen = choose_rows(all, static_cast<int>(per_level), rng);
    std::sort(chosen.begin(), chosen.end(), [](const row& x, const row& y) {
      return x.b != y.b ? x.b < y.b : x.p != y.p ? x.p < y.p : x.f < y.f;
    });
    int b_lo = 999, b_hi = -1;
    for (const row& r : chosen) {
      b_lo = std::min(b_lo, r.b);
      b_hi = std::max(b_hi, r.b);
    }
    printf("band %s: exponents %" PRIu64 "..%" PRIu64 ", %" PRIu64
           " of them (2 with the factor 2p + 1) for every k < 2^%d, %" PRIu64 " for every k < 2^%d: %" PRIu64
           " candidates after the sieve, %" PRIu64 " prime factors (%" PRIu64
           " composite hits); %zu rows of b %d..%d from %zu candidate rows\n",
           bd.name.c_str(), p_min, p_max, n_exp, bd.k_bits, n_broad, bd.broad_k_bits, cand, n_prime, n_comp,
           chosen.size(), b_lo, b_hi, all.size());
    table.insert(table.end(), chosen.begin(), chosen.end());
  }

  // Every row again, with GMP alone, before the file is written.
  std::vector<parsed_row> text;
  for (const row& r : table)
    text.push_back({std::to_string(r.p), std::to_string(r.b), std::to_string(r.k), u128_text(r.f),
                    r.prime ? "prime" : "composite"});
  const int faults = verify_rows(text, form, true);
  if (faults != 0) {
    fprintf(stderr, "%d faults in the table; nothing written\n", faults);
    return 1;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < text.size(); ++i)
    lines.push_back(std::to_string(i) + "\t" + text[i].p + "\t" + text[i].b + "\t" + text[i].k + "\t" + text[i].f +
                    "\t" + text[i].kind);
  if (!write_table(out_path, HEADER, lines)) return 1;
  printf("%zu rows written to %s\n", text.size(), out_path);
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: find_wide_factors [--form mersenne|wagstaff] [--seed N] [--threads N] [--rows-per-level N]\n"
          "                         [--band NAME=COUNT,KBITS[,BROAD_COUNT,BROAD_KBITS]]... --out FILE\n"
          "       find_wide_factors --pairs COUNT [--seed N] [--threads N] --out FILE\n"
          "       find_wide_factors [--form mersenne|wagstaff] --verify FILE\n"
          "       find_wide_factors --verify-pairs FILE\n"
          "mersenne bands: 1e5 (100000..999999), 2^32, 2^33, 2^40, 2^48, 2^56, 2^63 (2^e .. 2^e + 2^32),\n"
          "       2^64 (2^64 - 2^32 .. 2^64 - 1)\n"
          "wagstaff bands: 1e5 (100000..999999), 1e6 (1000000..2^24 - 1), 2^24 (..2^28 - 1), 2^28 (..2^32 - 1),\n"
          "       2^32 (2^32..2^33 - 1), 2^63 (2^63 .. 2^63 + 2^32)\n");
  return 2;
}

bool parse_u64(const char* s, uint64_t* v) {
  if (*s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoull(s, &end, 10);
  return errno == 0 && *end == '\0';
}

// Sets the counts of a band from NAME=COUNT,KBITS[,BROAD_COUNT,BROAD_KBITS].
bool set_band(std::vector<band>& bands, const std::string& s) {
  const size_t eq = s.find('=');
  std::vector<uint64_t> nums;
  bool ok = eq != std::string::npos;
  for (size_t start = eq + 1; ok;) {
    const size_t comma = s.find(',', start);
    uint64_t n = 0;
    ok = parse_u64(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str(), &n);
    nums.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ok = ok && (nums.size() == 2 || nums.size() == 4);
  for (size_t n = 0; ok && n < nums.size(); n += 2) ok = nums[n] <= 100000 && nums[n + 1] >= 2 && nums[n + 1] <= 32;
  bool named = false;
  for (band& bd : bands)
    if (ok && bd.name == s.substr(0, eq)) {
      bd.count = static_cast<int>(nums[0]);
      bd.k_bits = static_cast<int>(nums[1]);
      if (nums.size() == 4) {
        bd.broad_count = static_cast<int>(nums[2]);
        bd.broad_k_bits = static_cast<int>(nums[3]);
      }
      named = true;
    }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with the messages on stderr
  uint64_t seed = 22, threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  uint64_t per_level = 1, pairs = 0;
  const char *out_path = nullptr, *verify_path = nullptr, *verify_pairs_path = nullptr;
  const number_form* form = &MERSENNE;
  std::vector<std::string> band_specs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return usage();
    ++i;
    if (a == "--seed" && parse_u64(v, &seed)) continue;
    if (a == "--threads" && parse_u64(v, &threads) && threads >= 1 && threads <= 256) continue;
    if (a == "--rows-per-level" && parse_u64(v, &per_level) && per_level >= 1 && per_level <= 100) continue;
    if (a == "--pairs" && parse_u64(v, &pairs) && pairs >= 1 && pairs <= 1000000) continue;
    if (a == "--form" && (std::string(v) == "mersenne" || std::string(v) == "wagstaff")) {
      form = std::string(v) == "wagstaff" ? &WAGSTAFF : &MERSENNE;
      continue;
    }
    if (a == "--out" || a == "--verify" || a == "--verify-pairs") {
      (a == "--out" ? out_path : a == "--verify" ? verify_path : verify_pairs_path) = v;
      continue;
    }
    if (a == "--band") {
      band_specs.push_back(v);
      continue;
    }
    return usage();
  }
  if (verify_path != nullptr) return verify_file(verify_path, *form);
  if (verify_pairs_path != nullptr) return verify_pairs_file(verify_pairs_path);
  if (out_path == nullptr) return usage();
  if (pairs != 0) return band_specs.empty() ? write_pairs(seed, threads, pairs, out_path) : usage();
  std::vector<band> bands = default_bands(*form);
  for (const std::string& band_text : band_specs)
    if (!set_band(bands, band_text)) return usage();
  return write_factor_table(*form, bands, seed, threads, per_level, out_path);
}
