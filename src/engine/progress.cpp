// Progress line: the texts of its placeholders (the parser is in config/).
#include "engine/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Fills the texts of the progress line's placeholders, decides after a class whether a line is
// due, and prints line and header to stdout. The state lives in run_state: progress_fields holds
// the texts, pace the counts and times of the current driver call. progress_begin_range resets
// pace, so it has to run before the call's first header or class. progress_show_class then times
// each finished class, fills the fields measured for it, prints, and keeps the printed length so
// that the next compact line can cover this one.
constexpr size_t TEXT_SIZE = sizeof(progress_field::text);

// Null both for a letter that is no placeholder and for one the format leaves out (position 0), so
// callers need one test only.
progress_field* used_field(run_state& rs, char letter) {
  const int idx = progress_field_index(letter);
  if (idx < 0 || rs.progress_fields[idx].position == 0) return nullptr;
  return &rs.progress_fields[idx];
}

}  // namespace

int progress_uses(const run_state& rs, char letter) {
  const int idx = progress_field_index(letter);
  return idx >= 0 && rs.progress_fields[idx].position != 0;
}

void progress_set_text(run_state& rs, char letter, const char* fmt, ...) {
  progress_field* f = used_field(rs, letter);
  if (f == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(f->text, TEXT_SIZE, fmt, ap);
  va_end(ap);
}

void progress_set_classes_done(run_state& rs) {
  progress_set_text(rs, 'c', "%3d", static_cast<int>(rs.classes_done));
  // 1/9.6 as the single-precision constant the percentages have always used.
  const float per_class = 0.1041666641831398f;
  // 480 classes done give 480 x 0.1041667 = " 50.0".
  progress_set_text(rs, 'p', "%5.1f", static_cast<double>(static_cast<float>(rs.classes_done) * per_class));
}

void progress_set_sieve_primes(run_state& rs) {
  progress_set_text(rs, 's', "%7d", static_cast<int>(rs.sieve_primes));
}

void progress_set_exponent(run_state& rs, uint64_t exp) {
  progress_set_text(rs, 'M', "%-10" PRIu64, exp);
}

void progress_set_bit_levels(run_state& rs, const assignment& a) {
  progress_set_text(rs, 'l', "%2d", a.bit_min);
  progress_set_text(rs, 'u', "%2d", a.bit_max);
}

void progress_format_class_time(char* out, uint64_t elapsed_ms) {
  const double s = static_cast<double>(elapsed_ms) / 1000.0;
  // Decimals drop as the time grows, to hold the column near six characters: 99999 ms gives
  // "99.999", 1234567 ms gives "1234.6".
  const char* fmt = elapsed_ms < 100000     ? "%6.3f"
                    : elapsed_ms < 1000000  ? "%6.2f"
                    : elapsed_ms < 10000000 ? "%6.1f"
                                            : "%6.0f";
  std::snprintf(out, TEXT_SIZE, fmt, s);
}

void progress_format_estimate(char* out, bool every_class, uint32_t classes_done, uint32_t classes_timed,
                              uint64_t timed_ms) {
  if (every_class || classes_timed == 0) {
    std::snprintf(out, TEXT_SIZE, "  n.a.");
    return;
  }
  // Stops at 0, as the unsigned subtraction would otherwise wrap to a huge count.
  const uint64_t left = classes_done >= static_cast<uint32_t>(LIVE_CLASSES) ? 0 : LIVE_CLASSES - classes_done;
  // left x (timed_ms / classes_timed) in whole seconds, rounded half up.
  const uint64_t s =
      (left * timed_ms + 500 * static_cast<uint64_t>(classes_timed)) / (1000 * static_cast<uint64_t>(classes_timed));
  // The smaller unit is truncated, not rounded. With 860 classes left and 10 timed in 25000 ms, s
  // is (21500000 + 5000) / 10000 = 2150, shown as "35m50s".
  if (s < 3600)
    std::snprintf(out, TEXT_SIZE, "%2dm%02ds", static_cast<int>(s / 60), static_cast<int>(s % 60));
  else if (s < 86400)
    std::snprintf(out, TEXT_SIZE, "%2dh%02dm", static_cast<int>(s / 3600), static_cast<int>((s / 60) % 60));
  else
    std::snprintf(out, TEXT_SIZE, "%2dd%02dh", static_cast<int>(s / 86400), static_cast<int>((s / 3600) % 24));
}

void progress_format_candidates(char* out, uint64_t candidates) {
  // The float rounding comes before the unit is chosen: 999999999 becomes 1e9 and prints as "
  // 1.00G".
  const float v = static_cast<float>(candidates);
  if (v < 1e9f)
    std::snprintf(out, TEXT_SIZE, "%6.2fM", static_cast<double>(v) / 1e6);
  else
    std::snprintf(out, TEXT_SIZE, "%6.2fG", static_cast<double>(v) / 1e9);
}

void progress_format_rate(char* out, uint64_t candidates, uint64_t elapsed_ms) {
  // Candidates per microsecond, which is millions per second: 500000000 in 2000 ms give "250.00".
  // elapsed_ms must not be 0; progress_set_class_fields sees to that.
  std::snprintf(out, TEXT_SIZE, "%6.2f", static_cast<double>(candidates) / (static_cast<double>(elapsed_ms) * 1000.0));
}

void progress_format_ghz(char* out, double ghz_days, uint64_t elapsed_ms) {
  // 90000 = 86400000 ms per day / 960 classes. Fewer decimals for larger
  // rates keep the column seven characters wide up to 9999999.
  const double v = ghz_days * 90000.0 / static_cast<double>(elapsed_ms);
  // The limits sit half a last digit below the power of ten, since 9999.995 with two decimals
  // could round up to "10000.00", eight characters.
  const char* fmt = v < 9999.995 ? "%7.2f" : v < 99999.95 ? "%7.1f" : "%7.0f";
  std::snprintf(out, TEXT_SIZE, fmt, v);
}

void progress_format_wait(char* out, uint64_t cpu_wait_us, int32_t block_count) {
  // block_count must be positive: 0 would divide by zero, and a negative count would turn into a
  // huge divisor in the cast.
  std::snprintf(out, TEXT_SIZE, "%6lld", static_cast<long long>(cpu_wait_us / static_cast<uint64_t>(block_count)));
}

void progress_format_wait_share(char* out, uint64_t cpu_wait_us, uint64_t elapsed_ms) {
  // Microseconds over milliseconds is a per-mille figure, and the 10 makes it percent: 500000 us
  // of 2000 ms give 250, then " 25.00".
  std::snprintf(out, TEXT_SIZE, "%6.2f", static_cast<double>(cpu_wait_us) / static_cast<double>(elapsed_ms) / 10.0);
}

void progress_format_date_time(char* date, char* time_of_day, time_t now) {
  struct tm lt;
  date[0] = time_of_day[0] = '\0';
  if (localtime_r(&now, &lt) == nullptr) return;
  // When strftime returns 0 the buffer's contents are unspecified, so the text is emptied again.
  if (std::strftime(date, TEXT_SIZE, "%b %d", &lt) == 0) date[0] = '\0';
  if (std::strftime(time_of_day, TEXT_SIZE, "%H:%M", &lt) == 0) time_of_day[0] = '\0';
}

void progress_set_class_fields(run_state& rs, const progress_class_stats& st, time_t now) {
  // Time and block count serve as divisors in the formatters, so both are raised to at least 1
  // here.
  const uint64_t elapsed = st.elapsed_ms == 0 ? 1 : st.elapsed_ms;
  const int32_t blocks = st.block_count <= 0 ? 1 : st.block_count;
  // Widened before the multiplication, as the product may not fit 32 bits.
  const uint64_t candidates = static_cast<uint64_t>(blocks) * st.threads_per_grid;
  progress_field* f;
  progress_set_text(rs, 'C', "%4d", st.class_number);
  if ((f = used_field(rs, 'g')) != nullptr) progress_format_ghz(f->text, st.ghz_days, elapsed);
  if ((f = used_field(rs, 't')) != nullptr) progress_format_class_time(f->text, elapsed);
  if ((f = used_field(rs, 'e')) != nullptr)
    progress_format_estimate(f->text, rs.pace.every_class, rs.classes_done, st.classes_timed, st.timed_ms);
  if ((f = used_field(rs, 'n')) != nullptr) progress_format_candidates(f->text, candidates);
  if ((f = used_field(rs, 'r')) != nullptr) progress_format_rate(f->text, candidates, elapsed);
  if ((f = used_field(rs, 'w')) != nullptr) progress_format_wait(f->text, st.cpu_wait_us, blocks);
  if ((f = used_field(rs, 'W')) != nullptr) progress_format_wait_share(f->text, st.cpu_wait_us, elapsed);
  // One call writes both texts, even when the format uses just one of the two letters.
  if (progress_uses(rs, 'd') || progress_uses(rs, 'T')) {
    progress_format_date_time(rs.progress_fields[progress_field_index('d')].text,
                              rs.progress_fields[progress_field_index('T')].text, now);
  }
}

int print_progress_line(const run_state& rs, int pad_to, int max_chars) {
  const char* p[PROGRESS_PARAMS];
  // A null pointer for a %s is undefined behaviour, so unset parameters print as empty text. Both
  // argument lists below spell out 20 entries and must change together with PROGRESS_PARAMS.
  for (int i = 0; i < PROGRESS_PARAMS; i++) p[i] = rs.progress_params[i] != nullptr ? rs.progress_params[i] : "";
  if (max_chars <= 0) {
    int n = std::printf(rs.progress_printf, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                        p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19]);
    if (n < 0) n = 0;
    if (n < pad_to) n += std::printf("%*s", pad_to - n, "");
    return n;
  }
  // The whole line first, then as much of it as the terminal shows on one row.
  auto format = [&](char* out, size_t size) {
    return std::snprintf(out, size, rs.progress_printf, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                         p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19]);
  };
  // With no buffer snprintf only returns the length needed; the extra byte in line is for the
  // terminator of the second call.
  int whole = format(nullptr, 0);
  if (whole < 0) whole = 0;
  std::string line(static_cast<size_t>(whole) + 1, '\0');
  format(&line[0], line.size());
  // Lengths are bytes, not columns. line[n] is the first byte cut off: if a two-byte character
  // starts at byte 9 and n is 10, n steps back to 9 and the character goes entirely.
  size_t n = static_cast<size_t>(whole < max_chars ? whole : max_chars);
  // Never half a character of a UTF-8 text (an ID, say).
  if (static_cast<size_t>(whole) > n)
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) n--;
  line.resize(n);
  const int limit_pad = pad_to < max_chars ? pad_to : max_chars;
  if (static_cast<int>(n) < limit_pad) line.append(static_cast<size_t>(limit_pad) - n, ' ');
  std::fwrite(line.data(), 1, line.size(), stdout);
  return static_cast<int>(line.size());
}

int progress_width_limit(bool is_terminal, int window_columns, const char* columns_env) {
  if (!is_terminal) return 0;
  int columns = window_columns;
  if (columns <= 0 && columns_env != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(columns_env, &end, 10);
    // The whole value has to be a number in range; "80x" or an empty COLUMNS leaves the width
    // unknown.
    if (end != columns_env && *end == '\0' && v > 0 && v < 100000) columns = static_cast<int>(v);
  }
  // The last column is left free: a line that fills it wraps on many terminals.
  if (columns <= 1) return 0;
  // An 80-column window gives 79.
  return columns - 1;
}

int terminal_line_limit() {
  const bool tty = isatty(STDOUT_FILENO) != 0;
  int columns = 0;
  struct winsize ws;
  if (tty && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) columns = ws.ws_col;
  return progress_width_limit(tty, columns, std::getenv("COLUMNS"));
}

bool progress_line_due(uint64_t us_since_last_line, uint32_t classes_done, bool must_show) {
  return must_show || classes_done >= static_cast<uint32_t>(LIVE_CLASSES) ||
         us_since_last_line >= PROGRESS_LINE_INTERVAL_US;
}

bool progress_header_due(int32_t print_mode, int32_t header_shown, int32_t lines_since_header) {
  return header_shown == 0 || (print_mode == 0 && lines_since_header >= 20);
}

bool progress_every_class() {
  // Read once per process, at the first call; later changes to the environment have no effect.
  static const bool every = [] {
    const char* v = std::getenv("KORVIX_PROGRESS_EVERY_CLASS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return every;
}

void progress_begin_range(run_state& rs, bool every_class) {
  rs.pace = progress_pace{};
  rs.pace.every_class = every_class;
}

void print_progress_header(run_state& rs) {
  if (!progress_header_due(rs.cfg->print_mode, rs.pace.header_shown, rs.pace.lines_since_header)) return;
  std::printf("%s\n", rs.cfg->progress_header.c_str());
  rs.pace.header_shown = 1;
  rs.pace.lines_since_header = 0;
}

bool progress_show_class(run_state& rs, progress_class_stats st, const timer_record& class_start, uint32_t count) {
  progress_pace& pace = rs.pace;
  timer_record now;
  timer_init(&now);
  // Only the call's first class sets range_start; the start times of later classes are not used.
  if (pace.classes_timed == 0) pace.range_start = class_start;
  pace.classes_timed++;
  st.classes_timed = pace.classes_timed;
  // timer_elapsed counts microseconds. Count and time are updated before the due test, so classes
  // without a line still enter the estimate.
  st.timed_ms = timer_elapsed(pace.range_start, now) / 1000;

  // A factor's line leads its result lines, and an interrupted run's last
  // line shows where it stopped.
  const bool must_show = pace.every_class || count != 0 || rs.control.quit != 0 || progress_every_class();
  // With no line shown yet there is no last_line to measure from; the largest value makes the
  // first line due at once.
  const uint64_t since_last = pace.lines_shown == 0 ? UINT64_MAX : timer_elapsed(pace.last_line, now);
  if (!progress_line_due(since_last, rs.classes_done, must_show)) return false;

  progress_set_class_fields(rs, st, std::time(nullptr));
  // progress_end_line tests the same condition to choose "\r"; if the two differed, lines would be
  // padded without being overwritten, or overwritten without padding.
  const bool compact = !pace.every_class && rs.cfg->print_mode == 1;
  // A rewritten line that wraps would leave a new row per class; asked each
  // time, as the terminal may be resized while korvix runs.
  pace.line_length = print_progress_line(rs, compact ? pace.line_length : 0, compact ? terminal_line_limit() : 0);
  pace.last_line = now;
  pace.lines_shown++;
  pace.lines_since_header++;
  return true;
}

// Meant to follow a progress_show_class that returned true; after false there is no printed line
// to end.
void progress_end_line(const run_state& rs) {
  std::printf(!rs.pace.every_class && rs.cfg->print_mode == 1 ? "\r" : "\n");
}
