#include "engine/progress.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "support/test_settings.hpp"
#include "support/test_util.hpp"

namespace {

// A state with the given format and IDs, parsed; stderr of the parse in *err.
run_state& parsed(const char* format, const char* user = "", const char* computer = "", std::string* err = nullptr) {
  static run_state rs;
  rs = run_state{};
  settings& cfg = testutil::fresh_settings(rs);
  cfg.progress_format = format;
  cfg.v5userid = user;
  cfg.computerid = computer;
  testutil::capture_output cap;
  EXPECT_EQ(parse_progress_format(rs), 0);
  const std::string e = cap.err();
  if (err != nullptr) *err = e;
  return rs;
}

std::string printed(const run_state& rs) {
  testutil::capture_output cap;
  print_progress_line(rs);
  std::fflush(stdout);
  return cap.out();
}

const char* text(const run_state& rs, char letter) {
  return rs.progress_fields[progress_field_index(letter)].text;
}
int position(const run_state& rs, char letter) {
  return rs.progress_fields[progress_field_index(letter)].position;
}

}  // namespace

TEST(ProgressFormat, DefaultFormatIsRewritten) {
  std::string err;
  run_state& rs = parsed("%p% | %e | %g |  %ts | %n | %rM/s | %s | %W%", "", "", &err);
  EXPECT_STREQ(rs.progress_printf, "%s%% | %s | %s |  %ss | %s | %sM/s | %s | %s%%");
  EXPECT_EQ(err, "");
  const char order[] = "pegtnrsW";
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(position(rs, order[i]), i + 1) << order[i];
    EXPECT_EQ(rs.progress_params[i], text(rs, order[i]));
  }
  for (char unused : std::string("CcwdTUHMlu")) EXPECT_EQ(position(rs, unused), 0) << unused;
  for (int i = 0; i < PROGRESS_LETTERS; i++) EXPECT_EQ(rs.progress_fields[i].letter, PROGRESS_LETTER_ORDER[i]);
}

TEST(ProgressFormat, PercentSignsAndUnknownLetters) {
  struct {
    const char* in;
    const char* out;
    const char* shown;  // printed with every used text empty
  } cases[] = {
      {"%%", "%%%%", "%%"},
      {"%", "%%", "%"},
      {"100%", "100%%", "100%"},
      {"%x%y", "%%x%%y", "%x%y"},
      {"%%p", "%%%s", "%"},  // the second percent sign still starts a placeholder
      {"a%%%%b", "a%%%%%%%%b", "a%%%%b"},
      {"", "", ""},
      {"no placeholders", "no placeholders", "no placeholders"},
  };
  for (const auto& c : cases) {
    run_state& rs = parsed(c.in);
    EXPECT_STREQ(rs.progress_printf, c.out) << c.in;
    EXPECT_EQ(printed(rs), c.shown) << c.in;
  }
}

TEST(ProgressFormat, IdsPrintLiterally) {
  run_state& rs = parsed("[%U|%H] %M", "50% off %s", "box%");
  EXPECT_STREQ(rs.progress_printf, "[50%% off %%s|box%%] %s");
  EXPECT_EQ(position(rs, 'U'), 0);
  EXPECT_EQ(position(rs, 'M'), 1);
  progress_set_exponent(rs, 66362159);
  EXPECT_EQ(printed(rs), "[50% off %s|box%] 66362159  ");

  run_state& empty = parsed("a%Ub%Hc");
  EXPECT_STREQ(empty.progress_printf, "abc");
}

TEST(ProgressFormat, MoreThanTwentyPlaceholdersCutTheLine) {
  std::string err;
  // 21 placeholders with separators; the 21st and what follows are dropped.
  run_state& rs =
      parsed("%C1%c2%p3%g4%t5%e6%n7%r8%s9%w10%W11%d12%T13%M14%l15%u16%C17%c18%p19%g20%t21 tail", "", "", &err);
  EXPECT_EQ(err, "Warning: More than 20 parameters in output format - line truncated\n");
  std::string want;
  for (int i = 1; i <= 20; i++) want += "%s" + std::to_string(i);  // the line ends before the 21st
  EXPECT_EQ(rs.progress_printf, want);
  EXPECT_EQ(position(rs, 'C'), 17);  // a repeated letter points at its last use
  EXPECT_EQ(rs.progress_params[0], rs.progress_params[16]);
  // U and H take no parameter, so 20 value letters with IDs among them pass.
  std::string err2;
  parsed("%C%c%p%g%t%e%n%r%s%w%W%d%T%M%l%u%C%c%p%g%U%H", "me", "pc", &err2);
  EXPECT_EQ(err2, "");
}

TEST(ProgressFormat, LongFormatsStopAt510) {
  // 255 placeholders of unknown letters: 510 characters of output.
  std::string in;
  for (int i = 0; i < 300; i++) in += "%x";
  run_state& rs = parsed(in.substr(0, 510).c_str());
  const size_t len = std::strlen(rs.progress_printf);
  EXPECT_GE(len, 510u);
  EXPECT_LE(len, 511u);
  // An ID inserted near the end is cut without splitting a doubled percent sign.
  std::string near_end(505, 'a');
  near_end += "%U";
  run_state& r2 = parsed(near_end.c_str(), "%%%%%%%%%%");
  const std::string f = r2.progress_printf;
  EXPECT_LE(f.size(), 511u);
  EXPECT_EQ((f.size() - 505) % 2, 0u) << f.substr(505);
  EXPECT_EQ(printed(r2), std::string(505, 'a') + std::string((f.size() - 505) / 2, '%'));
}

TEST(ProgressFields, LayoutLettersAndUnusedLetters) {
  run_state& rs = parsed("M%M|l%l|u%u|C%C|c%c|s%s|p%p");
  progress_set_exponent(rs, 1277);
  assignment a;
  a.bit_min = 6;
  a.bit_max = 7;
  progress_set_bit_levels(rs, a);
  rs.classes_done = 96;
  progress_set_classes_done(rs);
  rs.sieve_primes = 25000;
  progress_set_sieve_primes(rs);
  progress_class_stats st{};
  st.class_number = 17;
  st.elapsed_ms = 1;
  st.block_count = 1;
  progress_set_class_fields(rs, st, 0);
  EXPECT_EQ(printed(rs), "M1277      |l 6|u 7|C  17|c 96|s  25000|p 10.0");
  // the widest exponent is printed whole
  progress_set_exponent(rs, 18446744073709551557ull);
  EXPECT_EQ(printed(rs), "M18446744073709551557|l 6|u 7|C  17|c 96|s  25000|p 10.0");
  // Letters not in the format keep their text untouched.
  EXPECT_STREQ(text(rs, 'e'), "");
  progress_set_text(rs, 'e', "%s", "x");
  progress_set_text(rs, '?', "%s", "x");
  EXPECT_STREQ(text(rs, 'e'), "");
}

TEST(ProgressFields, ClassTime) {
  struct {
    uint64_t ms;
    const char* want;
  } cases[] = {{1, " 0.001"},       {99999, "99.999"},    {100000, "100.00"},   {999999, "1000.00"},
               {1000000, "1000.0"}, {9999999, "10000.0"}, {10000000, " 10000"}, {123456789, "123457"}};
  for (const auto& c : cases) {
    char out[16];
    progress_format_class_time(out, c.ms);
    EXPECT_STREQ(out, c.want) << c.ms;
  }
}

TEST(ProgressFields, Estimate) {
  struct {
    bool every_class;  // a self-test's lines
    uint32_t done;
    uint32_t timed;  // classes measured in this call
    uint64_t ms;     // their time
    const char* want;
  } cases[] = {
      {false, 860, 1, 5000, " 8m20s"},     // 100 classes of 5 s
      {false, 1, 1, 5000, " 1h19m"},       // 959 classes: 4795 s
      {false, 1, 1, 100000, " 1d02h"},     // 95900 s
      {false, 860, 1, 250, " 0m25s"},      // short classes have an estimate too
      {false, 480, 480, 48000, " 0m48s"},  // 100 ms per class over the call
      {false, 10, 10, 3, " 0m00s"},        // faster than a millisecond a class
      {false, 900, 10, 1000, " 0m06s"},    // resumed: only this call's classes are timed
      {false, 959, 1, 1499, " 0m01s"},     // 1.499 s
      {false, 959, 1, 1500, " 0m02s"},     // rounds half up
      {false, 959, 2, 2999, " 0m01s"},     // 1.4995 s a class
      {false, 0, 1, 3750, " 1h00m"},       // exactly 3600 s
      {false, 0, 1, 90000, " 1d00h"},      // exactly 86400 s
      {false, 960, 1, 5000, " 0m00s"},     // all done
      {false, 961, 1, 5000, " 0m00s"},     // never a negative count of classes left
      {false, 860, 0, 5000, "  n.a."},     // nothing measured yet
      {true, 860, 1, 5000, "  n.a."},      // self-tests show no estimate
  };
  for (const auto& c : cases) {
    char out[16];
    progress_format_estimate(out, c.every_class, c.done, c.timed, c.ms);
    EXPECT_STREQ(out, c.want) << c.every_class << " " << c.done << " " << c.timed << " " << c.ms;
  }
}

TEST(ProgressFields, CountsRatesAndWaits) {
  char out[16];
  progress_format_candidates(out, 999000000);
  EXPECT_STREQ(out, "999.00M");
  progress_format_candidates(out, 2000000000);
  EXPECT_STREQ(out, "  2.00G");
  progress_format_candidates(out, 999999999);  // rounds to 10^9 in single precision
  EXPECT_STREQ(out, "  1.00G");
  progress_format_candidates(out, 1048576);
  EXPECT_STREQ(out, "  1.05M");

  progress_format_rate(out, 2000000000, 10000);
  EXPECT_STREQ(out, "200.00");
  // GHz-days per day keep their seven columns as the rate grows.
  struct {
    double ghz_days;
    uint64_t ms;
    const char* want;
  } ghz[] = {{960.0, 86400000, "   1.00"},  // the whole range in one day
             {1.0, 9, "10000.0"},           // 9999.99... would round to eight characters
             {1.0, 10, "9000.00"},         {12345.67, 90000, "12345.7"},
             {1.0, 1, "90000.0"},          {123456.7, 90000, " 123457"}};
  for (const auto& g : ghz) {
    progress_format_ghz(out, g.ghz_days, g.ms);
    EXPECT_STREQ(out, g.want) << g.ghz_days << " " << g.ms;
  }
  progress_format_wait(out, 1000, 3);
  EXPECT_STREQ(out, "   333");
  progress_format_wait_share(out, 500000, 1000);  // half of the class time
  EXPECT_STREQ(out, " 50.00");
}

TEST(ProgressFields, ClassFieldsFromPassFigures) {
  run_state& rs = parsed("%C %g %t %e %n %r %w %W %d %T");
  rs.classes_done = 860;
  progress_class_stats st{};
  st.class_number = 4619;
  st.elapsed_ms = 5000;
  st.block_count = 4;
  st.threads_per_grid = 262144;
  st.cpu_wait_us = 2000;
  st.ghz_days = 1.0;
  st.classes_timed = 10;
  st.timed_ms = 50000;
  struct tm noon {};
  noon.tm_year = 124;
  noon.tm_mon = 2;
  noon.tm_mday = 5;
  noon.tm_hour = 13;
  noon.tm_min = 7;
  noon.tm_isdst = -1;
  progress_set_class_fields(rs, st, mktime(&noon));
  EXPECT_EQ(printed(rs), "4619   18.00  5.000  8m20s   1.05M   0.21    500   0.04 Mar 05 13:07");
}

TEST(ProgressFields, DateAndTimeFilledTogether) {
  run_state& rs = parsed("%T");
  progress_class_stats st{};
  st.elapsed_ms = 1;
  st.block_count = 1;
  progress_set_class_fields(rs, st, 0);
  EXPECT_EQ(std::strlen(text(rs, 'T')), 5u);
  EXPECT_NE(text(rs, 'd')[0], '\0');  // d is filled whenever T is
}

TEST(ProgressPacing, LineDue) {
  const uint64_t never = UINT64_MAX;  // no line yet in this call
  struct {
    uint64_t since_us;
    uint32_t done;
    bool must;
    bool want;
  } cases[] = {
      {never, 1, false, true},     {0, 2, false, false},  {999999, 500, false, false},
      {1000000, 500, false, true}, {0, 960, false, true},  // the range's last class always
      {0, 959, false, false},      {0, 500, true, true},   // a factor's class, an interrupt
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_line_due(c.since_us, c.done, c.must), c.want) << c.since_us << " " << c.done << " " << c.must;
}

TEST(ProgressPacing, HeaderDue) {
  struct {
    int32_t print_mode, shown, lines;
    bool want;
  } cases[] = {{0, 0, 0, true}, {0, 1, 0, false},  {0, 1, 19, false}, {0, 1, 20, true},
               {1, 0, 0, true}, {1, 1, 20, false}, {1, 1, 500, false}};
  for (const auto& c : cases)
    EXPECT_EQ(progress_header_due(c.print_mode, c.shown, c.lines), c.want) << c.print_mode << c.shown << c.lines;
}

// An overwritten line is padded to the one it replaces, so no characters of
// the longer line remain.
TEST(ProgressPacing, ShorterLineCoversTheLongerOne) {
  run_state& rs = parsed("%p%|%e");
  rs.classes_done = 960;
  progress_set_classes_done(rs);
  progress_set_text(rs, 'e', "%s", "x");
  std::string out;
  int n = 0;
  {
    testutil::capture_output cap;
    n = print_progress_line(rs, 14);
    std::fflush(stdout);
    out = cap.out();
  }
  EXPECT_EQ(out, "100.0%|x      ");
  EXPECT_EQ(n, 14);
  {
    testutil::capture_output cap;
    n = print_progress_line(rs, 3);  // a longer line is printed whole
    std::fflush(stdout);
    out = cap.out();
  }
  EXPECT_EQ(out, "100.0%|x");
  EXPECT_EQ(n, 8);
}

namespace {

// A rewritten line is kept one column short of the terminal's width; outside
// a terminal nothing is cut.
TEST(ProgressWidth, LimitIsTheTerminalsWidthLessOne) {
  const struct {
    bool tty;
    int window;
    const char* columns;
    int want;
  } cases[] = {
      {false, 40, "40", 0},                            // a pipe or a file: whole lines
      {true, 60, nullptr, 59},                         // the window's width
      {true, 60, "200", 59},                           // the window wins over COLUMNS
      {true, 0, "40", 39},                             // no window size: COLUMNS
      {true, 0, nullptr, 0},                           // neither: no limit
      {true, 0, "40x", 0},                             // a COLUMNS that is no number
      {true, 0, "-5", 0},      {true, 1, nullptr, 0},  // no room for a line at all: no cut
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_width_limit(c.tty, c.window, c.columns), c.want)
        << c.tty << " " << c.window << " " << (c.columns ? c.columns : "null");
}

std::string printed_within(const run_state& rs, int pad_to, int max_chars, int* n) {
  testutil::capture_output cap;
  *n = print_progress_line(rs, pad_to, max_chars);
  std::fflush(stdout);
  return cap.out();
}

TEST(ProgressWidth, LineAndPaddingAreCutToTheLimit) {
  run_state& rs = parsed("%p%|%e");
  rs.classes_done = 960;
  progress_set_classes_done(rs);
  progress_set_text(rs, 'e', "%s", "xxxxxxxx");
  int n = 0;
  EXPECT_EQ(printed_within(rs, 0, 10, &n), "100.0%|xxx");
  EXPECT_EQ(n, 10);
  // The padding that hides a longer line stops at the limit too.
  progress_set_text(rs, 'e', "%s", "x");
  EXPECT_EQ(printed_within(rs, 30, 10, &n), "100.0%|x  ");
  EXPECT_EQ(n, 10);
  EXPECT_EQ(printed_within(rs, 0, 40, &n), "100.0%|x");
  // A character of several bytes is left out whole, not cut in two.
  run_state& id = parsed("ab%U", "M\xc3\xbcller");
  EXPECT_EQ(printed_within(id, 0, 4, &n), "abM");
  EXPECT_EQ(printed_within(id, 0, 5, &n), "abM\xc3\xbc");
}

}  // namespace
