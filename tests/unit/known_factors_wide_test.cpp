// The check mode of find_wide_factors on damaged copies of the committed
// table: each damage must be named, and the copy refused.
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
using testutil::table;  // p, b, k, f, kind
using testutil::text128;

const char* const TABLE = KORVIX_SOURCE_DIR "/data/known-factors-wide.tsv";

table read_table() {
  return testutil::read_table(TABLE, true);
}

// Row numbers are written afresh here; a parsed row holds p at index 0 up to kind at index 4. A
// damage that drops or appends rows therefore does not also upset the numbering.
std::string text_of(const table& rows) {
  return testutil::table_text(rows, testutil::FACTOR_TABLE_HEADER, true);
}

testutil::run_result verify(const testutil::temp_dir& dir, const std::string& text) {
  return testutil::run_table_check(dir, text, "--verify");
}

bool is_composite(const std::vector<std::string>& r) {
  return r[4] == "composite";
}
bool is_prime_row(const std::vector<std::string>& r) {
  return r[4] == "prime";
}
bool large_p(const std::vector<std::string>& r) {
  return std::stoull(r[0]) >> 32 != 0;
}

}  // namespace

TEST(KnownFactorsWide, CheckModeNamesEachDamage) {
  const table good = read_table();
  ASSERT_GT(good.size(), 100u);
  struct damage {
    const char* what;
    std::function<void(table&)> apply;
  } cases[] = {
      {"f is not 2kp + 1",
       [](table& t) {
         // f + 2 stays odd but is 2kp + 3 for the k and p of its row.
         auto& r = t[first_row(t, is_prime_row)];
         r[3] = text128(parse128(r[3]) + 2);
       }},
      {"f does not divide 2^p - 1",  // the next k of the same exponent
       [](table& t) {
         auto& r = t[first_row(t, [](const auto& x) { return large_p(x) && is_prime_row(x); })];
         // k, f and b move together, so the new row keeps the right shape and level and only the
         // divisibility can fail. The order matters: f is built from the new k, and b from the new
         // f.
         r[2] = std::to_string(std::stoull(r[2]) + 1);
         r[3] = text128(2 * parse128(r[2]) * std::stoull(r[0]) + 1);
         // b ends as the index of the highest set bit: f = 9 takes four halvings to reach 0, which
         // brings b from -1 to 3.
         int b = -1;
         for (unsigned __int128 f = parse128(r[3]); f != 0; f >>= 1) ++b;
         r[1] = std::to_string(b);
       }},
      {"f not in bit level b", [](table& t) { t[5][1] = std::to_string(std::stoi(t[5][1]) + 1); }},
      {"a prime f marked composite", [](table& t) { t[first_row(t, is_prime_row)][4] = "composite"; }},
      {"a composite f marked prime", [](table& t) { t[first_row(t, is_composite)][4] = "prime"; }},
      {"p is not prime",
       [](table& t) {
         auto& r = t[first_row(t, large_p)];
         uint64_t p = std::stoull(r[0]) + 2;
         while (is_prime_u64(p)) p += 2;
         r[0] = std::to_string(p);
       }},
      {"p outside 100000..999999 and 2^32..2^64-1", [](table& t) { t[0][0] = "99991"; }},
      {"composite f is not a product of the exponent's prime rows",
       [](table& t) {
         // Without the prime rows of its exponent a composite row has nothing to be checked against.
         const std::string p = t[first_row(t, is_composite)][0];
         table kept;
         for (const auto& r : t)
           if (r[0] != p || r[4] == "composite") kept.push_back(r);
         t = kept;
       }},
      {"repeats an earlier (p, f)", [](table& t) { t.push_back(t[3]); }},
      {"b - log2 p beyond 63.9",
       [](table& t) {
         const unsigned __int128 k = static_cast<unsigned __int128>(1) << 63;
         // k < 2^63.9, but p just above 2^17 puts the level b = 81 at 63.9997 bits above p.
         t.push_back({"131101", "81", text128(k), text128(2 * k * 131101 + 1), "prime"});
       }},
      {"f not below 2^95",
       [](table& t) {
         const uint64_t p = 18446744073709551557ULL;  // 2^64 - 59
         // 2k is 2^32, which makes f = 2^96 - 59 * 2^32 + 1, above the limit of 2^95. k is 128
         // bits wide so that 2 * k * p does not wrap at 64 bits.
         const unsigned __int128 k = static_cast<unsigned __int128>(1) << 31;
         t.push_back({std::to_string(p), "96", text128(k), text128(2 * k * p + 1), "prime"});
       }},
      {"fewer than two rows with 80 <= b < 92",
       [](table& t) {
         table kept;
         // Rows of small p in the same levels stay in the table and must not be counted in place
         // of the dropped ones.
         for (const auto& r : t)
           if (!large_p(r) || std::stoi(r[1]) < 80 || std::stoi(r[1]) > 91) kept.push_back(r);
         t = kept;
       }},
      {"malformed column", [](table& t) { t[2][2] = "0" + t[2][2]; }},
  };
  testutil::temp_dir dir;
  for (const damage& d : cases) {
    table t = good;
    d.apply(t);
    const testutil::run_result r = verify(dir, text_of(t));
    EXPECT_EQ(r.exit_code, 1) << d.what;
    // The message may stand anywhere in the error output, since one damage can break several
    // rules: a changed p also spoils f = 2kp + 1.
    EXPECT_NE(r.err.find(d.what), std::string::npos) << d.what << "\n" << r.err;
  }
}

TEST(KnownFactorsWide, CheckModeRefusesBrokenFiles) {
  // These faults cannot be expressed in parsed rows, so they are cut into the written text. The
  // second case turns the row number 1 into 7, and the last one drops only the final newline.
  const std::string good = text_of(read_table());
  struct bad_file {
    const char* what;
    std::string text;
  } cases[] = {
      {"unexpected header", "row\tp\tb\tk\tf\n" + good.substr(good.find('\n') + 1)},
      {"not six columns or out of order",
       good.substr(0, good.find("\n1\t") + 1) + "7" + good.substr(good.find("\n1\t") + 2)},
      {"no rows", good.substr(0, good.find('\n') + 1)},
      {"not ended", good.substr(0, good.size() - 1)},
  };
  testutil::temp_dir dir;
  for (const bad_file& c : cases) {
    const testutil::run_result r = verify(dir, c.text);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << c.what << "\n" << r.err;
  }
}
