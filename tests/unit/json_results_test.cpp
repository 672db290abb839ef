/*
 * Checks the JSON line made from a result record, along with the number, time and system texts
 * that go into it. Most tests take a complete sample record, change a few fields, build the line
 * and hand it to a separate JSON parser, so an escaping mistake shows up as a parse error, a
 * changed value or an extra member. Decimal texts are compared with GMP's, timestamps are read
 * under a shifted time zone, and system names are compared with uname.
 */
#include "files/json_results.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/json_check.hpp"
#include "support/test_util.hpp"

using testutil::json_object;
using testutil::json_quoted;

namespace {

// The one is widened before the shift, because shifting a plain int by 96 is undefined.
const uint128 two_to_96_less_1 = (uint128{1} << 96) - 1;

// Fills every optional member, so a test can remove one and see only that one go. The fixed time
// keeps the line the same on each run. factor_count and factors are separate fields and must be
// changed together.
json_result sample() {
  json_result r;
  r.when = 1798070399;  // 2026-12-23 23:59:59 UTC
  r.exponent = 66362159;
  r.bit_lo = 60;
  r.bit_hi = 61;
  r.begin_k = 8685873480;
  r.end_k = 17371748528;
  r.range_complete = false;
  r.factor_count = 2;
  r.factors = {"1234567", "89"};
  r.version = "korvix 0.12-Win";
  r.kernel = "barrett15_75";
  r.user = "alice";
  r.computer = "box1";
  r.aid = "0123456789ABCDEF";
  r.os = "Linux";
  r.architecture = "x86_64";
  return r;
}

// Every line through Python's json module; fails the test when any line is
// not one object.
std::vector<json_object> parse(const std::vector<std::string>& lines) {
  testutil::temp_dir dir;
  std::string text;
  // Each record ends in a newline, so an unescaped newline inside a record would split it and
  // upset the parse or the object count.
  for (const auto& l : lines) text += l + "\n";
  testutil::write_file(dir.file("lines.json"), text);
  const auto parsed = testutil::parse_json_lines(dir.file("lines.json"));
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller still receives whatever was parsed.
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.objects.size(), lines.size()) << text;
  return parsed.objects;
}

// Rebuilds the value as high word times 2^64 plus low word, since GMP takes at most an unsigned
// long here: 2^64 arrives as 1 and 0 and gives "18446744073709551616". This needs a 64-bit
// unsigned long.
std::string gmp_decimal(uint128 v) {
  mpz_t z;
  mpz_init_set_ui(z, static_cast<unsigned long>(v >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, static_cast<unsigned long>(v));
  // With a null buffer GMP allocates the text itself, by default with malloc, so it is copied and
  // then released with free.
  char* s = mpz_get_str(nullptr, 10, z);
  std::string text = s;
  free(s);
  mpz_clear(z);
  return text;
}

}  // namespace

TEST(JsonResults, EveryMemberInItsPlace) {
  const std::string line = json_result_line(sample());
  // The exact text also pins the member order and the quoting: exponent, k bounds and factors are
  // strings, while the bit levels are bare numbers.
  EXPECT_EQ(line,
            "{\"timestamp\":\"2026-12-23 23:59:59\",\"exponent\":\"66362159\",\"worktype\":\"TF\",\"status\":\"F\","
            "\"bitlo\":60,\"bithi\":61,\"begink\":\"8685873480\",\"endk\":\"17371748528\",\"rangecomplete\":false,"
            "\"factors\":[\"1234567\",\"89\"],"
            "\"program\":{\"name\":\"korvix\",\"version\":\"korvix 0.12-Win\",\"kernel\":\"barrett15_75\"},"
            "\"user\":\"alice\",\"computer\":\"box1\",\"aid\":\"0123456789ABCDEF\","
            "\"os\":{\"os\":\"Linux\",\"architecture\":\"x86_64\"}}");
  const auto objs = parse({line});
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].paths(),
            (std::vector<std::string>{"timestamp", "exponent", "worktype", "status", "bitlo", "bithi", "begink", "endk",
                                      "rangecomplete", "factors", "program.name", "program.version", "program.kernel",
                                      "user", "computer", "aid", "os.os", "os.architecture"}));
}

TEST(JsonResults, OptionalMembersAreLeftOut) {
  struct row {
    int factor_count;
    const char* user;
    const char* computer;
    const char* aid;
    std::vector<std::string> present, absent;
  } rows[] = {
      {0, "alice", "box1", "x1", {"user", "computer", "aid"}, {"factors"}},
      {1, "", "box1", "N/A", {"factors", "computer"}, {"user", "aid"}},
      {1, "alice", "", "", {"factors", "user"}, {"computer", "aid"}},
      {0, "", "", "n/a", {"aid"}, {"factors", "user", "computer"}},  // only the exact "N/A" means none
  };
  std::vector<std::string> lines;
  for (const row& r : rows) {
    json_result j = sample();
    j.factor_count = r.factor_count;
    // Kept in step with the count, so a row with 0 has neither a count nor any factor text.
    j.factors = r.factor_count > 0 ? std::vector<std::string>{"7"} : std::vector<std::string>{};
    j.user = r.user;
    j.computer = r.computer;
    j.aid = r.aid;
    lines.push_back(json_result_line(j));
  }
  const auto objs = parse(lines);
  ASSERT_EQ(objs.size(), lines.size());
  for (size_t i = 0; i < objs.size(); i++) {
    SCOPED_TRACE(lines[i]);
    // Looked-up values are raw JSON text, so strings are compared with their quotes. The status
    // follows the factor count: 0 gives NF, 1 gives F.
    EXPECT_EQ(objs[i]["status"], rows[i].factor_count > 0 ? "\"F\"" : "\"NF\"");
    for (const auto& p : rows[i].present) EXPECT_TRUE(objs[i].has(p)) << p;
    for (const auto& p : rows[i].absent) EXPECT_FALSE(objs[i].has(p)) << p;
  }
  EXPECT_EQ(objs[1]["factors"], "[\"7\"]");
}

TEST(JsonResults, NumbersAtTheirLimits) {
  json_result j = sample();
  j.bit_lo = 1;
  j.bit_hi = 95;
  j.begin_k = 0;
  j.end_k = two_to_96_less_1;
  j.factors = {"79228162514264337593543950335"};
  j.factor_count = 1;
  j.range_complete = true;
  const auto objs = parse({json_result_line(j)});
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0]["bitlo"], "1");  // plain integers, not " 1" or "1.0"
  EXPECT_EQ(objs[0]["bithi"], "95");
  EXPECT_EQ(objs[0]["begink"], "\"0\"");
  EXPECT_EQ(objs[0]["endk"], "\"79228162514264337593543950335\"");
  EXPECT_EQ(objs[0]["factors"], "[\"79228162514264337593543950335\"]");
  EXPECT_EQ(objs[0]["rangecomplete"], "true");
  EXPECT_EQ(objs[0]["exponent"], "\"66362159\"");
  // The largest 64-bit value; printed as a signed number it would come out as -1.
  j.exponent = ~0ULL;
  EXPECT_EQ(parse({json_result_line(j)})[0]["exponent"], "\"18446744073709551615\"");

  // Decimal text against GMP: the word edges and random values up to 2^96 - 1.
  std::vector<uint128> values = {0, 1, 9, 10, (uint128{1} << 64) - 1, uint128{1} << 64, two_to_96_less_1, ~uint128{0}};
  std::mt19937_64 rng(13);
  // The shift runs from 32 to 127 and so never reaches the undefined 128. It leaves at most 96
  // bits at i = 0 and a single bit at i = 95, which covers all lengths between.
  for (int i = 0; i < 200; i++) values.push_back((uint128{rng()} << 64 | rng()) >> (32 + i % 96));
  for (uint128 v : values) EXPECT_EQ(decimal_text(v), gmp_decimal(v));
}

// User, computer and identifier texts that would break a naive line: each
// must come back from the parser exactly as given, except that broken UTF-8
// reads as U+FFFD (one per broken sequence), and add no member.
TEST(JsonResults, HostileTextsComeBackAsGiven) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string controls;
  // Appended one by one because the first is a zero byte, which would end a C string.
  for (int c = 0; c < 0x20; c++) controls += static_cast<char>(c);
  // Replacements are counted per broken sequence: E2 82 is a valid start cut short and gives one,
  // but A0 may not follow ED, so ED A0 80 gives three.
  struct row {
    std::string raw, decoded;
  } rows[] = {
      {"a\"b", "a\"b"},
      {"back\\slash\\", "back\\slash\\"},
      {"x\",\"status\":\"NF", "x\",\"status\":\"NF"},
      {"\"}\n{\"aid\":\"1", "\"}\n{\"aid\":\"1"},
      {controls + "\x7F", controls + "\x7F"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},  // é € and U+1D11E
      {"\x80", fffd},
      {"\xFF\xFE", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},  // overlong "/"
      {"\xE2\x82"
       "A",
       fffd + "A"},                                     // cut short: one replacement for the two bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"end\xF0\x9F\x98", "end" + fffd},                // cut off by the end of the text
      {"\xC3", fffd},
  };
  std::vector<std::string> lines;
  for (const row& r : rows) {
    json_result j = sample();
    // The three fields put the raw text alone, at the end and before "#". A sequence cut short
    // thus meets both the end of the text and a following character, which must survive.
    j.user = r.raw;
    j.computer = "pc " + r.raw;
    j.aid = r.raw + "#";
    lines.push_back(json_result_line(j));
  }
  const auto objs = parse(lines);
  ASSERT_EQ(objs.size(), lines.size());
  const auto paths = parse({json_result_line(sample())})[0].paths();
  for (size_t i = 0; i < objs.size(); i++) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(objs[i]["user"], json_quoted(rows[i].decoded));
    EXPECT_EQ(objs[i]["computer"], json_quoted("pc " + rows[i].decoded));
    EXPECT_EQ(objs[i]["aid"], json_quoted(rows[i].decoded + "#"));
    // The same paths as the untouched sample prove that no text closed its string early and
    // slipped in a member, as the one carrying its own status tries to.
    EXPECT_EQ(objs[i].paths(), paths);
    EXPECT_EQ(objs[i]["status"], "\"F\"");
  }
}

TEST(JsonResults, TimestampIsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. Afterwards the old pointer is
  // only tested for null, to tell an unset variable from an empty one.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "XYZ-5:45", 1);  // local time 5h45 ahead of UTC
  tzset();
  EXPECT_EQ(utc_timestamp(0), "1970-01-01 00:00:00");
  EXPECT_EQ(utc_timestamp(1709208000), "2024-02-29 12:00:00");
  EXPECT_EQ(utc_timestamp(1798070399), "2026-12-23 23:59:59");
  if (old != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Reloads the restored zone, so later tests in this process do not run under the shifted one.
  tzset();
}

TEST(JsonResults, SystemNamesAreTheOnesUnameReports) {
  std::string os, arch;
  system_names(&os, &arch);
  // The parentheses group both commands, giving the system name and then the machine name, each on
  // its own line.
  const auto r = testutil::run_program(".", "(uname -s; uname -m)");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(os + "\n" + arch + "\n", r.out);
}
