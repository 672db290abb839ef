// The kernel residue checks, instantiated over option sets by
// tests/device/kernel_residue_test.cpp (a representative subset) and
// kernel_residue_test_long.cpp (every VectorSize with SMALL_EXP on and off).
#pragma once
#include <fstream>
#include <set>
#include <sstream>

#include "support/kernel_cases.hpp"

namespace kcase {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kMinExp = 1000003u, kMaxExp = 4294967291u;

inline uint32_t random_exp(std::mt19937_64& rng, int bits) {
  // k < 2^64 needs p > 2^(bits-65); f > 2p needs p < 2^(bits-2)
  uint64_t lo = kMinExp, hi = kMaxExp;
  if (bits > 65) lo = std::max<uint64_t>(lo, (1ull << (bits - 65)) + 1);
  if (bits - 2 < 32) hi = std::min<uint64_t>(hi, 1ull << (bits - 2));
  return (uint32_t)((lo + rng() % (hi - lo)) | 1u);
}

// k of the largest/smallest candidate f = 2kp+1 relative to 2^bits.
inline uint64_t k_for_bits(uint64_t p, int bits, bool above) {
  mpz_t t;
  mpz_init(t);
  mpz_ui_pow_ui(t, 2, bits);
  mpz_sub_ui(t, t, above ? 0 : 2);
  if (above)
    mpz_cdiv_q_ui(t, t, 2ull * p);
  else
    mpz_fdiv_q_ui(t, t, 2ull * p);
  uint64_t k = mpz_low64(t);
  mpz_clear(t);
  return k;
}

// Blocks over a kernel's range: both ends, random levels inside, and one
// that crosses 2^64 when the range does.
inline std::vector<block> range_blocks(const kernel_desc& kd, std::mt19937_64& rng) {
  std::vector<block> blocks;
  auto make = [&](uint32_t p, uint64_t k_first) {
    block b{p, k_first, offsets(rng, kBlock, 24)};
    blocks.push_back(b);
  };
  // f just above 2^bit_lo, with the smallest exponent where k fits
  uint32_t p = kd.bit_lo > 84 ? random_exp(rng, kd.bit_lo) : kMinExp;
  make(p, k_for_bits(p, kd.bit_lo, true));
  // last candidate just below 2^bit_hi, from the largest exponent where the block fits
  {
    block b{kMaxExp, 0, offsets(rng, kBlock, 24)};
    while (k_for_bits(b.exp, kd.bit_hi, false) <= 4620ull * b.ktab.back() && b.exp / 2 > kMinExp)
      b.exp = (b.exp / 2) | 1u;
    b.k_base = k_for_bits(b.exp, kd.bit_hi, false) - 4620ull * b.ktab.back();
    blocks.push_back(b);
  }
  for (int i = 0; i < 6; i++) {
    int bits = kd.bit_lo + (int)(rng() % (uint64_t)(kd.bit_hi - kd.bit_lo));
    uint32_t q = random_exp(rng, bits + 1);
    uint64_t k0 = k_for_bits(q, bits, true), k1 = k_for_bits(q, bits + 1, false);
    uint64_t span = 4620ull * 24 * kBlock;  // at least the block's reach in k
    make(q, k1 - k0 > span ? k0 + rng() % (k1 - k0 - span) : k0);
  }
  if (kd.bit_lo <= 64 && kd.bit_hi > 64) {
    // f = 2^64 + 2^32 + 1 (p = 6700417 divides 2^32 + 1): limbs 1, 1, 1
    block b{6700417u, 0, offsets(rng, kBlock, 24)};
    b.k_base = 1376537018368ull - 4620ull * b.ktab[0];  // the first entry, so all lie above 2^64
    blocks.push_back(b);
  }
  if (kd.bit_lo <= 85 && kd.bit_hi > 86) {
    // k itself crosses 2^64 inside the block: k_base's low word carries into its top word
    block b{kMinExp, 0, offsets(rng, kBlock, 24)};
    b.k_base = 0ull - 4620ull * b.ktab[kBlock / 2 + 5];
    blocks.push_back(b);
  }
  if (kd.bit_lo < 64 && kd.bit_hi > 64) {
    uint32_t q = random_exp(rng, 64);
    block b{q, 0, offsets(rng, kBlock, 24)};
    b.k_base = k_for_bits(q, 64, true) - 4620ull * b.ktab[kBlock / 2 + 3];
    blocks.push_back(b);
  }
  return blocks;
}

// 2^e - 1 is a "factor" of 2^p - 1 for p = e * c when c divides 2^(e-1) - 1:
// a way to plant factors at chosen sizes with the same kernel input as a real one.
// The same exponents plant (2^e + 1)/3 in (2^p + 1)/3: 2^e = -1 mod it and c
// is odd, so 2^p = -1; and it is 2kp + 1 since 3e (e prime, 3 not dividing c)
// divides 2^(e-1) - 1 as c does.
struct planted {
  int e;
  uint32_t exp;
};
inline void planted_factor(const planted& pl, factor_residue residue, mpz_t f) {
  mpz_ui_pow_ui(f, 2, pl.e);
  if (residue == factor_residue::one) {
    mpz_sub_ui(f, f, 1);
  } else {
    mpz_add_ui(f, f, 1);
    mpz_divexact_ui(f, f, 3);
  }
}
inline planted planted_for(const kernel_desc& kd) {
  std::string n = kd.name;
  if (n == "korvix_cl_63") return {61, 61u * 1321u * 331u * 151u};
  if (n == "korvix_cl_71") return {71, 71u * 43u * 127u * 281u};
  if (n == "korvix_cl_barrett79") return {79, 79u * 2731u * 8191u};
  if (n == "korvix_cl_barrett92") return {89, 89u * 23u * 397u * 2113u};
  if (n == "barrett15_60") return {53, 53u * 157u * 1613u};
  if (n == "barrett15_75") return {73, 73u * 433u * 38737u};
  return {67, 67u * 89u * 683u};  // barrett72, barrett79_ns
}

// Entries of b whose f divides 2^p - 1 (residue one) or (2^p + 1)/3
// (minus_one: 2^p = f - 1 mod f), by GMP.
inline std::set<size_t> gmp_factors(const block& b, factor_residue residue = factor_residue::one) {
  std::set<size_t> s;
  mpz_t f, r, two;
  mpz_inits(f, r, two, nullptr);
  mpz_set_ui(two, 2);
  for (size_t j = 0; j < b.ktab.size(); j++) {
    candidate(b, j, f);
    if (mpz_cmp_ui(f, 1) == 0) continue;  // k = 0: outside the kernels' bounds
    mpz_powm_ui(r, two, b.exp, f);
    if (residue == factor_residue::minus_one) mpz_add_ui(r, r, 1);
    if (residue == factor_residue::one ? mpz_cmp_ui(r, 1) == 0 : mpz_cmp(r, f) == 0) s.insert(j);
  }
  mpz_clears(f, r, two, nullptr);
  return s;
}

// Checks res against the factors GMP finds in b: count, stored triples (as a
// set: the order of stores is free), and words after the stored ones untouched.
inline void expect_res_matches(const block_result& out, const block& b, factor_residue residue) {
  std::set<size_t> want = gmp_factors(b, residue);
  ASSERT_EQ(out.res[0], want.size());
  std::multiset<std::vector<uint32_t>> expected, got;
  mpz_t f;
  mpz_init(f);
  for (size_t j : want) {
    candidate(b, j, f);
    uint32_t w[3];
    expected_words(f, w);
    expected.insert({w[0], w[1], w[2]});
  }
  mpz_clear(f);
  size_t stored = std::min<size_t>(want.size(), 10);
  for (size_t i = 0; i < stored; i++) got.insert({out.res[1 + 3 * i], out.res[2 + 3 * i], out.res[3 + 3 * i]});
  if (want.size() <= 10) {
    EXPECT_EQ(got, expected);
  } else {
    for (const auto& g : got) EXPECT_GT(expected.count(g), 0u);
  }
  for (size_t wd = 1 + 3 * stored; wd < 31; wd++) EXPECT_EQ(out.res[wd], 0u) << "word " << wd;
  EXPECT_EQ(out.res[31], 0xDEADBEEFu);
}

class KernelResidues : public ::testing::TestWithParam<config> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clh::shared_device().ok()) << clh::shared_device().error;
    clh::program& p = program_for(GetParam());
    ASSERT_TRUE(p.ok()) << "build status " << p.status << "\n" << p.log;
  }
};

// Entries of the block whose residue differs from mpz_powm's 2^p mod f (or
// that ran outside the arithmetic's bounds), reported up to five; the shapes
// the kernel used go into shapes.
inline size_t residue_mismatches(const block& b, const block_result& out, std::set<uint32_t>& shapes) {
  mpz_t f, r, two;
  mpz_inits(f, r, two, nullptr);
  mpz_set_ui(two, 2);
  size_t mismatches = 0;
  for (size_t j = 0; j < b.ktab.size(); j++) {
    candidate(b, j, f);
    mpz_powm_ui(r, two, b.exp, f);
    const uint32_t* got = &out.residues[4 * j];
    shapes.insert(got[3]);
    bool same = got[0] == mpz_word(r, 0) && got[1] == mpz_word(r, 1) && got[2] == mpz_word(r, 2) &&
                mpz_sizeinbase(r, 2) <= 96 && got[3] != 0;
    if (!same && ++mismatches <= 5) {
      char* fs = mpz_get_str(nullptr, 10, f);
      ADD_FAILURE() << "p=" << b.exp << " f=" << fs << " entry " << j << " residue words " << got[0] << " " << got[1]
                    << " " << got[2] << " shape " << got[3];
      free(fs);
    }
  }
  mpz_clears(f, r, two, nullptr);
  return mismatches;
}

// Exponents of 33, 36, 37, 40 and 63 bits (beyond what the host takes today,
// through the test twins; from 37 bits on the low bits no longer fit one
// word of the loop and the steps start in its wide loop): blocks from just above 2p to just below 2^92 (the bound of
// the three-limb arithmetic), and across 2^64 where f can be below it; each
// exponent's top bits, its set and clear low bits all run through the step.
TEST_P(KernelResidues, MatchGmpForWideExponents) {
  const config c = GetParam();
  std::mt19937_64 rng(c.vector_size * 31 + c.small_exp);
  for (int ebits : {33, 36, 37, 40, 63}) {
    for (int trial = 0; trial < 2; trial++) {
      // odd, top bit set; the second trial has all low bits set (a doubling in every step)
      uint64_t p =
          trial == 0 ? ((1ull << (ebits - 1)) | (rng() & ((1ull << (ebits - 1)) - 1)) | 1ull) : (1ull << ebits) - 1;
      SCOPED_TRACE("p=" + std::to_string(p));
      std::set<uint32_t> shapes;
      std::vector<int> levels = {ebits + 2, (ebits + 2 + 91) / 2, 91};
      if (ebits + 2 < 64) levels.push_back(64);  // the middle entry crosses 2^64
      for (int bits : levels) {
        block b{p, 0, offsets(rng, 1024, 2)};
        if (bits == 64)
          b.k_base = k_for_bits(p, 64, true) - 4620ull * b.ktab[512];
        else if (bits == 91)
          b.k_base = k_for_bits(p, 92, false) - 4620ull * b.ktab.back();
        else
          b.k_base = std::max<uint64_t>(k_for_bits(p, bits, true), 1);
        block_result out = run_block(c, b, true);
        ASSERT_EQ(out.status, CL_SUCCESS);
        EXPECT_EQ(residue_mismatches(b, out, shapes), 0u) << "level " << bits;
      }
      std::set<uint32_t> want = {96};
      if (ebits + 2 < 64) want.insert(64);
      EXPECT_EQ(shapes, want);
    }
  }
}

// A launch with lanes outside the three-limb bounds (f = 1 at k = 0, f >=
// 2^92 past the top) checks every lane: those lanes give shape 0 and no
// factor, the others their residue in three limbs.
TEST_P(KernelResidues, LanesOutsideTheBoundsReportNothing) {
  const config c = GetParam();
  std::mt19937_64 rng(c.vector_size * 17 + c.small_exp);
  std::vector<block> blocks;
  blocks.push_back(block{kMinExp, 0, offsets(rng, 1024, 3)});
  blocks.back().ktab[0] = 0;
  block top{kMaxExp, 0, offsets(rng, 1024, 3)};
  top.k_base = k_for_bits(top.exp, 92, false) - 4620ull * top.ktab[500];
  blocks.push_back(top);
  mpz_t f, r, two, bound;
  mpz_inits(f, r, two, bound, nullptr);
  mpz_set_ui(two, 2);
  mpz_ui_pow_ui(bound, 2, 92);
  for (const block& b : blocks) {
    block_result out = run_block(c, b, true);
    ASSERT_EQ(out.status, CL_SUCCESS);
    size_t outside = 0, wrong = 0;
    for (size_t j = 0; j < b.ktab.size(); j++) {
      candidate(b, j, f);
      const uint32_t* got = &out.residues[4 * j];
      if (mpz_cmp_ui(f, 1) == 0 || mpz_cmp(f, bound) >= 0) {
        outside++;
        wrong += got[3] != 0;
        continue;
      }
      mpz_powm_ui(r, two, b.exp, f);
      wrong += got[0] != mpz_word(r, 0) || got[1] != mpz_word(r, 1) || got[2] != mpz_word(r, 2) || got[3] != 96;
    }
    EXPECT_GT(outside, 0u) << "p=" << b.exp;
    EXPECT_EQ(wrong, 0u) << "p=" << b.exp;
    EXPECT_EQ(run_block(c, b, false).res[0], 0u) << "p=" << b.exp;
  }
  mpz_clears(f, r, two, bound, nullptr);
}

// Every entry's final residue equals 2^p mod f from mpz_powm, over each
// kernel's range, its two ends and the 2^64 crossing.
TEST_P(KernelResidues, MatchGmpOverEachRange) {
  const config c = GetParam();
  for (const kernel_desc& kd : kernels()) {
    SCOPED_TRACE(kd.name);
    std::mt19937_64 rng(c.vector_size * 1000 + c.small_exp * 7 + kd.bit_hi);
    std::set<uint32_t> shapes;
    size_t mismatches = 0;
    for (const block& b : range_blocks(kd, rng)) {
      block_result out = run_block(c, b, true);
      ASSERT_EQ(out.status, CL_SUCCESS);
      mismatches += residue_mismatches(b, out, shapes);
    }
    EXPECT_EQ(mismatches, 0u);
    // both shapes run where the range spans 2^64, and only the right one elsewhere
    std::set<uint32_t> want;
    if (kd.bit_lo < 64) want.insert(64);
    if (kd.bit_hi > 64) want.insert(96);
    EXPECT_EQ(shapes, want);
  }
}

// Known factors of the build's form, planted among ordinary candidates.
TEST_P(KernelResidues, ReportKnownFactors) {
  struct known {
    const char* kernel;
    uint64_t p;
    uint64_t k;
  };
  // 2^p - 1: the last four from the table of wide exponents: 63, 56, 33 and 34 bits
  const std::vector<known> mersenne = {{"korvix_cl_barrett92", 3321928703u, 216815004777177520ull},
                                       {"korvix_cl_barrett92", 51612269u, 17856408109488433059ull},
                                       {"korvix_cl_63", 60004333u, 136606426127ull},
                                       {"korvix_cl_barrett79", 9223372040743507819ull, 641ull},
                                       {"korvix_cl_barrett92", 72057596459187091ull, 173562473ull},
                                       {"korvix_cl_barrett92", 5872866239ull, 280688520753701377ull},
                                       {"korvix_cl_63", 9628072511ull, 13088625ull}};
  // (2^p + 1)/3, from its table: f of 89, 85, 70, 61 and 41 bits, and
  // exponents of 33 and 63 bits
  const std::vector<known> wagstaff = {{"korvix_cl_barrett92", 243142169u, 2132051328583357381ull},
                                       {"korvix_cl_barrett92", 2757311u, 12134012014263957648ull},
                                       {"korvix_cl_barrett79", 3431963189u, 247101349645ull},
                                       {"korvix_cl_63", 880249u, 1318711591620ull},
                                       {"korvix_cl_63", 8584546153ull, 233ull},
                                       {"korvix_cl_barrett79", 9223372037776459301ull, 100ull}};
  const factor_residue residue = GetParam().residue;
  std::mt19937_64 rng(5);
  for (const known& kc : residue == factor_residue::one ? mersenne : wagstaff) {
    SCOPED_TRACE(std::string(kc.kernel) + " p=" + std::to_string(kc.p));
    const kernel_desc* kd = nullptr;
    for (const kernel_desc& d : kernels())
      if (std::string(d.name) == kc.kernel) kd = &d;
    ASSERT_NE(kd, nullptr);
    block b{kc.p, 0, offsets(rng, kBlock, 24)};
    size_t at = 1234;  // or the last entry whose offset a small k leaves room for
    if (4620ull * b.ktab[0] > kc.k) b.ktab[0] = 0;
    while (4620ull * b.ktab[at] > kc.k) at--;
    b.k_base = kc.k - 4620ull * b.ktab[at];
    ASSERT_EQ(gmp_factors(b, residue).count(at), 1u);  // the fixture itself, by GMP
    block_result out = run_block(GetParam(), b, false);
    ASSERT_EQ(out.status, CL_SUCCESS);
    expect_res_matches(out, b, residue);
  }
}

// Factors planted in every label's range, stored as 32-bit limbs: one at the
// very last entry of a block, then twelve in one block (counted, ten stored,
// nothing written past them).
TEST_P(KernelResidues, StoreFactorsAsPlainLimbs) {
  const factor_residue residue = GetParam().residue;
  std::mt19937_64 rng(11);
  for (const kernel_desc& kd : kernels()) {
    SCOPED_TRACE(kd.name);
    planted pl = planted_for(kd);
    mpz_t f, k;
    mpz_inits(f, k, nullptr);
    planted_factor(pl, residue, f);
    mpz_sub_ui(f, f, 1);
    ASSERT_NE(mpz_divisible_ui_p(f, 2ull * pl.exp), 0);
    mpz_fdiv_q_ui(k, f, 2ull * pl.exp);
    uint64_t kf = mpz_low64(k);
    mpz_clears(f, k, nullptr);

    // small gaps keep k_base = k - 4620 * offset positive for the smaller k
    block one{pl.exp, 0, offsets(rng, kBlock, 2)};
    ASSERT_GT(kf, 4620ull * one.ktab.back());
    one.k_base = kf - 4620ull * one.ktab.back();
    block_result out = run_block(GetParam(), one, false);
    ASSERT_EQ(out.status, CL_SUCCESS);
    ASSERT_EQ(out.res[0], 1u);
    expect_res_matches(out, one, residue);

    block many{pl.exp, 0, offsets(rng, kBlock, 2)};
    uint32_t at = many.ktab.back() + 1;  // an offset no ordinary entry has
    many.k_base = kf - 4620ull * at;
    for (uint32_t i = 0; i < 12; i++) many.ktab[7 + 331 * i] = at;  // spread over lanes and work items
    ASSERT_GE(gmp_factors(many, residue).size(), 12u);
    out = run_block(GetParam(), many, false);
    ASSERT_EQ(out.status, CL_SUCCESS);
    expect_res_matches(out, many, residue);
    uint32_t w[3];
    mpz_t ff;
    mpz_init(ff);
    planted_factor(pl, residue, ff);
    expected_words(ff, w);
    mpz_clear(ff);
    int planted_stored = 0;
    for (int i = 0; i < 10; i++)
      planted_stored += out.res[1 + 3 * i] == w[0] && out.res[2 + 3 * i] == w[1] && out.res[3 + 3 * i] == w[2];
    EXPECT_GE(planted_stored, 10 - (int)(out.res[0] - 12));
    EXPECT_EQ(out.res[31], 0xDEADBEEFu);
  }
}

// Ranges where 2^p - 1 and (2^p + 1)/3 both have factors: each factor of
// either list, amid ordinary candidates, is reported by the build of its own
// form and never by the other.
TEST_P(KernelResidues, ReportOnlyTheFactorsOfTheirForm) {
  const factor_residue residue = GetParam().residue;
  std::ifstream in(KORVIX_SOURCE_DIR "/data/mersenne-wagstaff-pairs.tsv");
  std::vector<std::vector<std::string>> pairs;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    pairs.emplace_back();
    for (std::string c; std::getline(fields, c, '\t');) pairs.back().push_back(c);
  }
  ASSERT_FALSE(pairs.empty());
  std::mt19937_64 rng(17);
  int reported = 0, silent = 0;
  for (const std::vector<std::string>& row : pairs) {
    ASSERT_EQ(row.size(), 4u);
    const uint64_t p = std::stoull(row[0]);
    for (int column = 2; column < 4; column++) {
      const bool own = (column == 2) == (residue == factor_residue::one);
      std::istringstream list(row[column]);
      for (std::string text; std::getline(list, text, ',');) {
        SCOPED_TRACE("p=" + row[0] + " f=" + text);
        const uint64_t k = (std::stoull(text) - 1) / (2 * p);
        block b{p, 0, offsets(rng, 256, 2)};
        size_t at = 100;
        while (at > 0 && 4620ull * b.ktab[at] > k) at--;
        if (4620ull * b.ktab[at] > k) b.ktab[at = 0] = 0;
        b.k_base = k - 4620ull * b.ktab[at];
        ASSERT_EQ(gmp_factors(b, residue).count(at), own ? 1u : 0u);  // the fixture, by GMP
        block_result out = run_block(GetParam(), b, false);
        ASSERT_EQ(out.status, CL_SUCCESS);
        expect_res_matches(out, b, residue);
        (own ? reported : silent)++;
      }
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_GT(silent, 0);
}

}  // namespace kcase
