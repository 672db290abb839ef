// The check modes of find_wide_factors on damaged copies of the Wagstaff
// factor table and of the table of ranges where M(p) and W(p) both have
// factors: each damage must be named, and the copy refused.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/prime64.hpp"
#include "support/factor_tables.hpp"
#include "support/test_util.hpp"

namespace {

using testutil::first_row;
using testutil::parse128;
using testutil::table;
using testutil::text128;
using u128 = unsigned __int128;

const char* const WAGSTAFF_TABLE = KORVIX_SOURCE_DIR "/data/known-wagstaff-factors.tsv";
const char* const PAIRS_TABLE = KORVIX_SOURCE_DIR "/data/mersenne-wagstaff-pairs.tsv";
// A factor column holds one factor or several joined by commas, and the rows carry no number in
// front.
const char* const PAIRS_HEADER = "p\tb\tmersenne\twagstaff";

using testutil::read_table;

std::string text_of(const table& rows, bool numbered) {
  return testutil::table_text(rows, numbered ? testutil::FACTOR_TABLE_HEADER : PAIRS_HEADER, numbered);
}

testutil::run_result run_check(const testutil::temp_dir& dir, const std::string& text, const std::string& mode) {
  return testutil::run_table_check(dir, text, mode);
}

// The level b with 2^b <= f < 2^(b+1): 8 gives 3 and 7 gives 2. Zero gives -1.
int level_of(u128 f) {
  int b = -1;
  for (; f != 0; f >>= 1) ++b;
  return b;
}

bool korvix_range(const std::vector<std::string>& r) {
  const uint64_t p = std::stoull(r[0]);
  return p >= 1000000 && p >> 32 == 0;
}

struct damage {
  const char* what;
  std::function<void(table&)> apply;
  bool in_last_row = false;  // the fault must be named for the row the damage appended
};

}  // namespace

TEST(KnownWagstaffFactors, CheckModeNamesEachDamage) {
  const table good = read_table(WAGSTAFF_TABLE, true);
  const table pairs = read_table(PAIRS_TABLE, false);
  ASSERT_GT(good.size(), 50u);
  // Row 0 of the pairs supplies the foreign factor below, so an empty table has to stop the test
  // here.
  ASSERT_FALSE(pairs.empty());
  const damage cases[] = {
      {"f is not 2kp + 1",
       [](table& t) {
         auto& r = t[first_row(t, [](const auto& x) { return x[4] == "prime"; })];
         r[3] = text128(parse128(r[3]) + 2);
       }},
      // A factor of M(p) of the right shape is no factor of W(p).
      {"f does not divide (2^p + 1)/3",
       [&](table& t) {
         const std::string& p = pairs[0][0];
         // With a single factor there is no comma; find then returns npos and substr takes the
         // whole cell.
         const u128 f = parse128(pairs[0][2].substr(0, pairs[0][2].find(',')));
         // A prime factor of 2^p - 1 with p prime is 1 modulo 2p, so the division that yields k is
         // exact. With k and b both worked out from f, the row has the right shape and level, and
         // only the divisibility test is left to refuse it.
         t.push_back({p, std::to_string(level_of(f)), text128((f - 1) / (2 * std::stoull(p))), text128(f), "prime"});
       },
       true},
      {"f not in bit level b", [](table& t) { t[5][1] = std::to_string(std::stoi(t[5][1]) + 1); }},
      {"a prime f marked composite",
       [](table& t) { t[first_row(t, [](const auto& x) { return x[4] == "prime"; })][4] = "composite"; }},
      {"a composite f marked prime",
       [](table& t) { t[first_row(t, [](const auto& x) { return x[4] == "composite"; })][4] = "prime"; }},
      {"composite f is not a product of the exponent's prime rows",
       [](table& t) {
         const std::string p = t[first_row(t, [](const auto& x) { return x[4] == "composite"; })][0];
         table kept;
         for (const auto& r : t)
           if (r[0] != p || r[4] == "composite") kept.push_back(r);
         t = kept;
       }},
      {"p is not prime",
       [](table& t) {
         auto& r = t[first_row(t, korvix_range)];
         // Steps of 2 keep p odd, and the loop ends at the first composite number above the old
         // exponent.
         uint64_t p = std::stoull(r[0]) + 2;
         while (is_prime_u64(p)) p += 2;
         r[0] = std::to_string(p);
       }},
      {"p outside 100000..2^64-1", [](table& t) { t[0][0] = "99991"; }},
      {"f not below 2^92",
       [](table& t) {
         // k is doubled first and f is then built from it: 2(2k)p + 1 = 2f - 1. As f is odd and
         // between 2^91 and 2^92, the result lies between 2^92 and 2^93, so 92 is its true level
         // and the row breaks the limit, not the level rule.
         auto& r = t[first_row(t, [](const auto& x) { return std::stoi(x[1]) == 91; })];
         r[2] = text128(parse128(r[2]) * 2);
         r[3] = text128(2 * parse128(r[2]) * std::stoull(r[0]) + 1);
         r[1] = "92";
       }},
      {"repeats an earlier (p, f)", [](table& t) { t.push_back(t[3]); }, true},
      {"p 1000000..2^32-1: fewer than two rows in the bit levels 64-91",
       [](table& t) {
         // Rows below level 64 stay and must not count towards the two that are required.
         table kept;
         for (const auto& r : t)
           if (!korvix_range(r) || std::stoi(r[1]) < 64) kept.push_back(r);
         t = kept;
       }},
      {"fewer than two rows with p from 2^32",
       [](table& t) {
         table kept;
         for (const auto& r : t)
           if (std::stoull(r[0]) >> 32 == 0) kept.push_back(r);
         t = kept;
       }},
      {"malformed column", [](table& t) { t[2][2] = "0" + t[2][2]; }},
  };
  testutil::temp_dir dir;
  for (const damage& d : cases) {
    table t = good;
    d.apply(t);
    const testutil::run_result r = run_check(dir, text_of(t, true), "--form wagstaff --verify");
    // Rows are numbered from 0, so a row appended to 60 others is row 60, which is size - 1 after
    // the damage. Naming it keeps the same message for another row from passing.
    const std::string want = (d.in_last_row ? "row " + std::to_string(t.size() - 1) + ": " : "") + d.what;
    EXPECT_EQ(r.exit_code, 1) << d.what;
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
}

// The form decides the test: the Wagstaff table is no table of Mersenne factors.
TEST(KnownWagstaffFactors, MersenneCheckRefusesWagstaffRows) {
  testutil::temp_dir dir;
  // The file goes in unchanged. It shares its header and columns with the Mersenne table, so it
  // gets as far as the divisibility test.
  const testutil::run_result r = run_check(dir, testutil::read_file(WAGSTAFF_TABLE), "--verify");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("f does not divide 2^p - 1"), std::string::npos) << r.err;
}

TEST(MersenneWagstaffPairs, CheckModeNamesEachDamage) {
  const table good = read_table(PAIRS_TABLE, false);
  // Later cases rely on this: resize(11) has to shorten the table, and t[4] must exist.
  ASSERT_GE(good.size(), 12u);
  const damage cases[] = {
      // The factor lists traded: each form's factor is refused for the other.
      {"mersenne factors not the complete list of the range", [](table& t) { std::swap(t[0][2], t[0][3]); }},
      {"wagstaff factors not the complete list of the range (GMP finds none)",
       [](table& t) {
         // A range just above one of the rows, with the row's factors: W(p) has none there.
         for (auto& r : t) r[1] = std::to_string(std::stoi(r[1]) + 1);
       }},
      {"mersenne factors not the complete list of the range",
       [](table& t) {
         // A neighbour of the right shape added to the list.
         auto& r = t[1];
         // Adding 8p to f = 2kp + 1 raises k by 4, so f keeps its residue modulo 2p and modulo 8.
         const u128 f = parse128(r[2]) + 2 * 4 * std::stoull(r[0]);
         // If the larger neighbour leaves level b, the smaller one is taken instead. It goes in
         // front, so the two stay in ascending order either way.
         if (level_of(f) == std::stoi(r[1]))
           r[2] += "," + text128(f);
         else
           r[2] = text128(parse128(r[2]) - 2 * 4 * std::stoull(r[0])) + "," + r[2];
       }},
      {"p is not prime",
       [](table& t) {
         uint64_t p = std::stoull(t[2][0]) + 2;
         while (is_prime_u64(p)) p += 2;
         t[2][0] = std::to_string(p);
       }},
      {"p outside 1000000..2^32-1",
       [](table& t) {
         // 999983 is the largest prime below 1000000, so this p fails by its range and not for
         // being composite.
         t[0] = {"999983", "30", "1", "1"};
       }},
      {"range too wide to scan again", [](table& t) { t[0][1] = std::to_string(std::stoi(t[0][1]) + 18); }},
      {"no k in the range", [](table& t) { t[0][1] = "3"; }},
      {"repeats an earlier (p, b)", [](table& t) { t.push_back(t[4]); }},
      {"fewer than twelve exponents", [](table& t) { t.resize(11); }},
      {"malformed column", [](table& t) { t[3][3] += ","; }},
  };
  testutil::temp_dir dir;
  for (const damage& d : cases) {
    table t = good;
    d.apply(t);
    const testutil::run_result r = run_check(dir, text_of(t, false), "--verify-pairs");
    EXPECT_EQ(r.exit_code, 1) << d.what;
    EXPECT_NE(r.err.find(d.what), std::string::npos) << d.what << "\n" << r.err;
  }
}

TEST(MersenneWagstaffPairs, CheckModeRefusesBrokenFiles) {
  const std::string good = testutil::read_file(PAIRS_TABLE);
  // The rows without the header line, so that a case can put another header or a bad row in front
  // of them.
  const std::string body = good.substr(good.find('\n') + 1);
  struct bad_file {
    const char* what;
    std::string text;
  } cases[] = {
      {"unexpected header", std::string(testutil::FACTOR_TABLE_HEADER) + "\n" + body},
      {"not four columns", std::string(PAIRS_HEADER) + "\n1000003\t30\n" + body},
      {"no rows", std::string(PAIRS_HEADER) + "\n"},
      {"not ended", good.substr(0, good.size() - 1)},
  };
  testutil::temp_dir dir;
  for (const bad_file& c : cases) {
    const testutil::run_result r = run_check(dir, c.text, "--verify-pairs");
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << c.what << "\n" << r.err;
  }
}
