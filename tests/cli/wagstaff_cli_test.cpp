// Whole runs of (2^p + 1)/3 ranges beside 2^p - 1 ranges: the texts, records,
// JSON lines, checkpoints and the exponent,factor file of each form.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "files/checkpoint.hpp"
#include "support/engine_e2e_util.hpp"
#include "support/json_check.hpp"
#include "support/test_util.hpp"

using namespace testutil;

namespace {

// Every f = 2kp + 1 with 2^lo <= f < 2^hi that divides 2^p - 1 (plus_one
// false) or (2^p + 1)/3 (plus_one true: 2^p = f - 1 mod f), by GMP, in order.
std::vector<std::string> gmp_factors(uint64_t p, int lo, int hi, bool plus_one) {
  std::vector<std::string> found;
  mpz_t f, r, two, low, high;
  mpz_inits(f, r, two, low, high, nullptr);
  mpz_set_ui(two, 2);
  mpz_ui_pow_ui(low, 2, lo);
  mpz_ui_pow_ui(high, 2, hi);
  for (uint64_t k = 1;; k++) {
    mpz_set_ui(f, k);
    mpz_mul_ui(f, f, p);
    mpz_mul_2exp(f, f, 1);
    mpz_add_ui(f, f, 1);
    if (mpz_cmp(f, high) >= 0) break;
    if (mpz_cmp(f, low) < 0) continue;
    mpz_powm_ui(r, two, p, f);
    if (plus_one) mpz_add_ui(r, r, 1);
    if (plus_one ? mpz_cmp(r, f) == 0 : mpz_cmp_ui(r, 1) == 0) {
      char* text = mpz_get_str(nullptr, 10, f);
      found.push_back(text);
      free(text);
    }
  }
  mpz_clears(f, r, two, low, high, nullptr);
  return found;
}

std::string settings_with(std::map<std::string, std::string> extra = {}) {
  extra.emplace("JSONResultsFile", "results.json.txt");
  return e2e::settings(extra);
}

std::vector<json_object> json_of(const temp_dir& dir) {
  const auto parsed = parse_json_lines(dir.file("results.json.txt"));
  EXPECT_EQ(parsed.error, "");
  return parsed.objects;
}

// A signed Mersenne checkpoint line as every earlier version wrote it.
std::string old_mersenne_checkpoint(uint64_t p, int lo, int hi, int last_class) {
  const std::string text = std::to_string(p) + " " + std::to_string(lo) + " " + std::to_string(hi) +
                           " 4620 korvix 0.12-Win: " + std::to_string(last_class) + " 0";
  char sum[16];
  std::snprintf(sum, sizeof sum, " %08X\n", checkpoint_checksum(text.data(), text.size()));
  return text + sum;
}

}  // namespace

// 1002359 has no factor of either form from 2^30 to 2^31, so this range runs
// to its end whatever the kernels test for.
TEST(WagstaffRun, RangeWithoutAFactorNamesTheNumberEverywhere) {
  ASSERT_TRUE(gmp_factors(1002359, 30, 31, true).empty());
  ASSERT_TRUE(gmp_factors(1002359, 30, 31, false).empty());
  temp_dir dir;
  write_file(dir.file("korvix.ini"), settings_with({{"WagstaffFactorFile", "wagstaff.txt"}, {"Checkpoints", "1"}}));
  write_file(dir.file("worktodo.txt"), "WagstaffFactor=W-1,1002359,30,31\nFactor=1002359,30,31\n");
  const run_result r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  WagstaffFactorFile        wagstaff.txt\n"), std::string::npos) << r.out;

  // Until the Mersenne line starts, nothing speaks of M1002359.
  const size_t second = r.out.find("got assignment", r.out.find("got assignment") + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  const std::string wagstaff_part = r.out.substr(0, second);
  EXPECT_NE(wagstaff_part.find("Starting trial factoring W1002359 from 2^30 to 2^31"), std::string::npos) << r.out;
  EXPECT_NE(wagstaff_part.find("No checkpoint file \"W1002359.ckp\" found.\n"), std::string::npos) << r.out;
  EXPECT_EQ(wagstaff_part.find("M1002359"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Starting trial factoring M1002359 from 2^30 to 2^31", second), std::string::npos) << r.out;

  const auto lines = e2e::lines_of(read_file(dir.file("results.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("no factor for (2^1002359+1)/3 from 2^30 to 2^31 [korvix 0.12-Win ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("no factor for M1002359 from 2^30 to 2^31 [korvix 0.12-Win ", 0), 0u) << lines[1];
  const auto objs = json_of(dir);
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]["numberform"], "\"(2^p+1)/3\"");
  EXPECT_EQ(objs[0]["worktype"], "\"TF\"");
  EXPECT_EQ(objs[0]["aid"], "\"W-1\"");
  EXPECT_FALSE(objs[1].has("numberform"));
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");
  EXPECT_FALSE(file_exists(dir.file("wagstaff.txt")));  // no factor, no line (and the write check left none)
  for (const char* name : {"W1002359.ckp", "W1002359.ckp.bu", "W1002359.ckp.factors", "W1002359.ckp.inuse.lck",
                           "M1002359.ckp", "M1002359.ckp.inuse.lck"})
    EXPECT_FALSE(file_exists(dir.file(name))) << name;
}

// A Wagstaff range resumes from its own checkpoint and leaves the Mersenne
// one of the same exponent and range alone; an old Mersenne checkpoint still
// resumes, and one of the other form under the Mersenne name never does.
TEST(WagstaffRun, CheckpointsOfTheTwoFormsStaySeparate) {
  temp_dir dir;
  write_file(dir.file("korvix.ini"), settings_with({{"Checkpoints", "1"}}));
  const std::string mersenne = old_mersenne_checkpoint(1002359, 30, 31, 4619);
  write_file(dir.file("M1002359.ckp"), mersenne);
  {
    scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(wagstaff_form(), 1002359, 30, 31), 4619, 0);
  }
  run_result r = run_korvix(dir.path(), "-d 11 -tfw 1002359 30 31");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("found a valid checkpoint file!\n  last finished class was: 4619\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(file_exists(dir.file("W1002359.ckp")));
  EXPECT_EQ(read_file(dir.file("M1002359.ckp")), mersenne);

  r = run_korvix(dir.path(), "-d 11 -tf 1002359 30 31");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("found a valid checkpoint file!\n  last finished class was: 4619\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(file_exists(dir.file("M1002359.ckp")));

  // A Wagstaff checkpoint renamed to the Mersenne name: refused, the range runs from its start.
  {
    scoped_cwd cwd(dir.path());
    checkpoint_write(test_range(wagstaff_form(), 1002359, 30, 31), 4619, 0);
  }
  ASSERT_EQ(std::rename(dir.file("W1002359.ckp").c_str(), dir.file("M1002359.ckp").c_str()), 0);
  r = run_korvix(dir.path(), "-d 11 -tf 1002359 30 31");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Cannot use checkpoint file \"M1002359.ckp\": Content \"W1002359 30 31 4620 "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("found a valid checkpoint file!"), std::string::npos) << r.out;
  const auto results = e2e::lines_of(read_file(dir.file("results.txt")));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].rfind("no factor for (2^1002359+1)/3 from 2^30 to 2^31 ", 0), 0u);
  EXPECT_EQ(results[2].rfind("no factor for M1002359 from 2^30 to 2^31 ", 0), 0u);
}

// A work file of both forms with factors in each range, worked off in order:
// each range's records name its number and list exactly its factors (by GMP),
// and the Wagstaff factors alone go to the exponent,factor file.
TEST(WagstaffRun, MixedWorkFileIsWorkedOffInOrderWithTheRightRecords) {
  struct form_range {
    const char* line;
    uint64_t p;
    int lo, hi;
    bool wagstaff;
  } ranges[] = {
      {"Factor=2859847,31,32", 2859847, 31, 32, false},
      {"WagstaffFactor=AID-2,2859847,31,32", 2859847, 31, 32, true},
      {"wagstafffactor=3954361,25,26", 3954361, 25, 26, true},
      {"Factor=N/A,3954361,25,26", 3954361, 25, 26, false},
  };
  // Each number has factors in its range, and they differ from the other form's.
  for (const form_range& g : ranges) {
    ASSERT_FALSE(gmp_factors(g.p, g.lo, g.hi, g.wagstaff).empty()) << g.line;
    ASSERT_NE(gmp_factors(g.p, g.lo, g.hi, g.wagstaff), gmp_factors(g.p, g.lo, g.hi, !g.wagstaff)) << g.line;
  }

  temp_dir dir;
  write_file(dir.file("korvix.ini"), settings_with({{"WagstaffFactorFile", "wagstaff.txt"}}));
  std::string work;
  for (const form_range& g : ranges) work += std::string(g.line) + "\n";
  write_file(dir.file("worktodo.txt"), work);
  const run_result r = run_korvix(dir.path(), "-d 11");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("worktodo.txt")), "");

  std::vector<std::string> expected;
  std::string collected;
  for (const form_range& g : ranges) {
    const std::string number = g.wagstaff ? "(2^" + std::to_string(g.p) + "+1)/3" : "M" + std::to_string(g.p);
    const auto factors = gmp_factors(g.p, g.lo, g.hi, g.wagstaff);
    for (const std::string& f : factors) {
      expected.push_back(number + " has a factor: " + f + " [TF:" + std::to_string(g.lo) + ":" + std::to_string(g.hi) +
                         ":korvix 0.12-Win");
      if (g.wagstaff) collected += std::to_string(g.p) + "," + f + "\n";
    }
    expected.push_back("found " + std::to_string(factors.size()) + " factor" + (factors.size() > 1 ? "s" : "") +
                       " for " + number + " from 2^" + std::to_string(g.lo) + " to 2^" + std::to_string(g.hi) +
                       " [korvix 0.12-Win");
  }
  const std::string text = read_file(dir.file("results.txt"));
  const auto lines = e2e::lines_of(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  EXPECT_EQ(read_file(dir.file("wagstaff.txt")), collected);

  const auto objs = json_of(dir);
  ASSERT_EQ(objs.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(objs[i]["exponent"], "\"" + std::to_string(ranges[i].p) + "\"");
    EXPECT_EQ(objs[i].has("numberform"), ranges[i].wagstaff) << i;
    EXPECT_EQ(objs[i]["status"], "\"F\"");
  }
  EXPECT_EQ(objs[1]["aid"], "\"AID-2\"");
}
