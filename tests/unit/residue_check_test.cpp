// The host's own residue arithmetic against GMP, and the decision on a
// launch's check slot, for both number forms and both ends of the bounds.
#include "engine/residue_check.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "common/class_layout.hpp"

namespace {

u128 from_mpz(const mpz_t z) {
  uint32_t words[4] = {};
  size_t count = 0;
  mpz_export(words, &count, -1, sizeof(uint32_t), 0, 0, z);
  u128 v = 0;
  for (int i = 3; i >= 0; i--) v = v << 32 | words[i];
  return v;
}

void to_mpz(mpz_t z, u128 v) {
  const uint32_t words[4] = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v >> 64),
                             static_cast<uint32_t>(v >> 96)};
  mpz_import(z, 4, -1, sizeof(uint32_t), 0, 0, words);
}

u128 gmp_pow2_mod(uint64_t exp, u128 f) {
  mpz_t m, e, r, two;
  mpz_inits(m, e, r, two, nullptr);
  to_mpz(m, f);
  to_mpz(e, exp);
  mpz_set_ui(two, 2);
  mpz_powm(r, two, e, m);
  const u128 v = from_mpz(r);
  mpz_clears(m, e, r, two, nullptr);
  return v;
}

u128 factor_of(uint64_t exp, uint64_t k) {
  return 2 * static_cast<u128>(k) * exp + 1;
}

constexpr u128 ONE = 1;

}  // namespace

// Known factors of both forms (2^p = 1 for 2^p - 1, 2^p = f - 1 for
// (2^p + 1)/3), the ends of the 64-bit and 92-bit arithmetic and of the
// exponent, and random odd moduli of every size.
TEST(Pow2Mod, AgreesWithGmp) {
  struct row {
    uint64_t exp;
    u128 f;
  } rows[] = {
      {1002359, 237005780833ull},  // factors of 2^p - 1
      {1002359, 51793894249ull},
      {1000159, 9761551841ull},  // and of (2^p + 1)/3
      {29, 59},
      {1, 3},
      {2, 5},
      {63, (ONE << 64) - 1},
      {64, (ONE << 64) + 1},
      {0xFFFFFFFFFFFFFFFFull, (ONE << 92) - 1},
      {0xFFFFFFFFFFFFFFC5ull, (ONE << 92) - 3},
      {0xFFFFFFFFFFFFFFC5ull, factor_of(0xFFFFFFFFFFFFFFC5ull, 1)},
      {66362159, (ONE << 63) + 1},
      {66362159, (ONE << 91) + 1},
  };
  for (const auto& r : rows) EXPECT_TRUE(pow2_mod(r.exp, r.f) == gmp_pow2_mod(r.exp, r.f)) << r.exp;
  EXPECT_TRUE(pow2_mod(1002359, 237005780833ull) == 1);
  EXPECT_TRUE(pow2_mod(1000159, 9761551841ull) == 9761551840ull);

  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 3000; i++) {
    const int bits = 2 + static_cast<int>(rng() % 91);  // f from 2 to 92 bits
    u128 f = (static_cast<u128>(rng()) << 64 | rng()) & ((ONE << bits) - 1);
    f |= ONE << (bits - 1) | 1;
    const uint64_t exp = rng() >> (rng() % 64);
    ASSERT_TRUE(pow2_mod(exp, f) == gmp_pow2_mod(exp, f)) << "exp " << exp << " f " << u128_decimal(f);
  }
}

namespace {

// A host-fed launch of eight entries and the slot a sound card writes for
// entry `index`, its residue from GMP.
struct launch_fixture {
  uint32_t table[8] = {0, 3, 4, 9, 10, 12, 15, 16};
  check_launch launch;
  uint32_t slot[RES_CHECK_SLOT_WORDS] = {};

  launch_fixture(uint64_t exp, uint64_t k_base, uint32_t index = 5, bool host_fed = true) {
    launch.tag = 0x123 << 4 | 2;
    launch.exp = exp;
    launch.k_base = k_base;
    launch.entries = 8;
    launch.table = host_fed ? table : nullptr;
    write(index, table[index]);
  }
  void write(uint32_t index, uint32_t n) {
    const u128 f = factor_of(launch.exp, launch.k_base + CLASS_STEP * n);
    const bool in_bounds = f != 1 && f < (ONE << 92);
    const u128 r = in_bounds ? gmp_pow2_mod(launch.exp, f) : 0;
    slot[CHECK_TAG] = launch.tag;
    slot[CHECK_INDEX] = index;
    slot[CHECK_OFFSET] = n;
    slot[CHECK_SHAPE] = in_bounds ? (f < (ONE << 64) ? 64 : 96) : 0;
    slot[CHECK_R0] = static_cast<uint32_t>(r);
    slot[CHECK_R1] = static_cast<uint32_t>(r >> 32);
    slot[CHECK_R2] = static_cast<uint32_t>(r >> 64);
  }
  check_outcome outcome() const { return check_record(launch, slot).outcome; }
};

}  // namespace

TEST(CheckRecord, SoundRecordsPassInBothShapesAndBothFeeds) {
  struct row {
    uint64_t exp, k_base;
  } rows[] = {
      {1002359, 23100},                         // 64-bit shape, Mersenne range
      {1000159, 4880},                          // a Wagstaff factor's class (the record carries no form)
      {72057595619680337ull, 4620 * 64},        // 96-bit shape
      {0xFFFFFFFFFFFFFFC5ull, 4620ull * 1000},  // f near 2^87
  };
  for (const auto& r : rows) {
    for (bool host_fed : {true, false}) {
      launch_fixture fx(r.exp, r.k_base, 5, host_fed);
      EXPECT_EQ(fx.outcome(), check_outcome::match) << r.exp << " host_fed " << host_fed;
    }
  }
  // the device feed's pad, an offset below 13, in a launch of fewer candidates
  launch_fixture pad(1002359, 23100, 0, false);
  pad.launch.entries = 1;
  pad.write(0, 7);
  EXPECT_EQ(pad.outcome(), check_outcome::match);
}

// Every way a card can fail the check, including writing nothing at all.
TEST(CheckRecord, FaultsAreMismatches) {
  struct row {
    const char* what;
    void (*spoil)(launch_fixture&);
    check_outcome outcome;
  } rows[] = {
      {"nothing written (zeroed slot)", [](launch_fixture& f) { std::fill(f.slot, f.slot + RES_CHECK_SLOT_WORDS, 0u); },
       check_outcome::no_record},
      {"an earlier launch's record", [](launch_fixture& f) { f.slot[CHECK_TAG] -= 1u << 4; }, check_outcome::no_record},
      {"index past the table", [](launch_fixture& f) { f.slot[CHECK_INDEX] = 8; }, check_outcome::wrong_entry},
      {"offset not the table's", [](launch_fixture& f) { f.write(5, 13); }, check_outcome::wrong_entry},
      {"residue off by one", [](launch_fixture& f) { f.slot[CHECK_R0] ^= 1; }, check_outcome::wrong_residue},
      {"residue's top limb", [](launch_fixture& f) { f.slot[CHECK_R2] ^= 1u << 27; }, check_outcome::wrong_residue},
      {"in bounds said out", [](launch_fixture& f) { f.slot[CHECK_SHAPE] = 0; }, check_outcome::wrong_residue},
  };
  for (const auto& r : rows) {
    for (uint64_t exp : {1002359ull, 72057595619680337ull}) {
      launch_fixture fx(exp, 4620 * 64);
      r.spoil(fx);
      EXPECT_EQ(fx.outcome(), r.outcome) << r.what << ", exp " << exp;
    }
  }
  // the device feed names no table: an offset beyond its candidates
  launch_fixture fed(1002359, 23100, 0, false);
  fed.write(0, 13);
  EXPECT_EQ(fed.outcome(), check_outcome::wrong_entry);
}

// A host-fed launch decided after its table was refilled keeps only the
// entry it checks: the record must name that entry and its offset, not just
// any entry the table had.
TEST(CheckRecord, AKeptEntryStandsForTheTable) {
  for (uint32_t index : {0u, 5u, 7u}) {
    launch_fixture fx(1002359, 23100, index);
    fx.launch.table = nullptr;
    fx.launch.entry_known = true;
    fx.launch.entry = index;
    fx.launch.entry_offset = fx.table[index];
    EXPECT_EQ(fx.outcome(), check_outcome::match) << index;
    const uint32_t other = (index + 3) % 8;
    fx.write(other, fx.table[other]);  // sound, but another entry than the launch's
    EXPECT_EQ(fx.outcome(), check_outcome::wrong_entry) << index;
    fx.write(index, fx.table[index] + 1);  // the launch's entry with another offset
    EXPECT_EQ(fx.outcome(), check_outcome::wrong_entry) << index;
  }
}

// f = 1 (k = 0) and f >= 2^92 are outside the kernels' bounds: the record
// must say so, and then there is nothing to compare.
TEST(CheckRecord, CandidatesOutsideTheBounds) {
  launch_fixture zero(1002359, 0, 0);  // table[0] = 0: k = 0
  EXPECT_EQ(zero.outcome(), check_outcome::match);
  zero.slot[CHECK_SHAPE] = 96;
  EXPECT_EQ(zero.outcome(), check_outcome::wrong_residue);

  // k exp = 2^91 gives f = 2^92 + 1, the first one above the bounds
  launch_fixture top(1ull << 40, 1ull << 51, 0);
  ASSERT_TRUE(factor_of(1ull << 40, 1ull << 51) == (ONE << 92) + 1);
  EXPECT_EQ(top.slot[CHECK_SHAPE], 0u);
  EXPECT_EQ(top.outcome(), check_outcome::match);
  launch_fixture below(1ull << 40, (1ull << 51) - 4620 * 16, 6);  // entry 6 (n = 15): f < 2^92
  EXPECT_EQ(below.slot[CHECK_SHAPE], 96u);
  EXPECT_EQ(below.outcome(), check_outcome::match);
}

TEST(CheckRecord, MessagesNameWhatWasSeenAndExpected) {
  launch_fixture fx(1002359, 23100);
  fx.slot[CHECK_R0] ^= 1;
  const check_result r = check_record(fx.launch, fx.slot);
  const u128 expected = gmp_pow2_mod(1002359, factor_of(1002359, 23100 + 4620 * 12));
  EXPECT_EQ(r.k, 23100u + 4620 * 12);
  EXPECT_EQ(check_expected_text(r), u128_decimal(expected));
  EXPECT_EQ(check_seen_text(r), u128_decimal(expected ^ 1));
  fx.slot[CHECK_TAG] = 0;
  EXPECT_EQ(check_seen_text(check_record(fx.launch, fx.slot)), "no residue");
  EXPECT_EQ(u128_decimal((ONE << 92) - 1), "4951760157141521099596496895");
}
