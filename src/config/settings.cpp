// Settings file reader.
#include "config/settings.hpp"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/gpu_types.hpp"
#include "config/progress_format.hpp"

namespace {

// Numeric keys are read in pieces of at most 99 characters of a line (string
// keys take whole lines).
constexpr int NUMERIC_LINE_BUFFER = 100;

// Reads the next piece of at most size-1 characters, with the line feed
// included when it fits. A carriage return right before a line feed is part
// of the line end and is dropped, as text mode does. Returns the piece length
// (NUL bytes count as characters), 0 at the end of the file.
int read_piece(FILE* f, char* buf, int size) {
  int n = 0;
  // One byte is kept back for the terminator. A line longer than size - 1 characters is handed out
  // over several calls, each going on where the last one stopped.
  while (n < size - 1) {
    int c = std::getc(f);
    if (c == EOF) break;
    if (c == '\r') {
      int next = std::getc(f);
      if (next == '\n') {
        // Turning the pair into a plain line feed also ends the piece at the test below.
        c = '\n';
      } else if (next != EOF) {
        // A carriage return inside a line is kept as a character. Its successor goes back to the
        // stream and is the next character read, so no more than one pushed-back character is
        // pending, which is all that ungetc guarantees.
        std::ungetc(next, f);
      }
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

// Reads the next whole line into line (its line feed dropped; a carriage
// return before it too). False at the end of the file.
bool read_line(FILE* f, std::string* line) {
  line->clear();
  int c = 0;
  // Tells a blank line (true, line empty) from the end of the file (false). A last line without a
  // line feed still counts as a line.
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == '\r') {
      const int next = std::getc(f);
      if (next == '\n') break;
      // The carriage return was not part of a line end, so it stays in the line and the character
      // after it is read again.
      if (next != EOF) std::ungetc(next, f);
    }
    *line += static_cast<char>(c);
  }
  return any;
}

// The value text of a piece that holds "key=", else null. The piece is taken
// up to its first NUL byte, like a C string.
const char* value_of(const char* piece, const char* key) {
  // Once strncmp has matched len characters, piece[len] is at worst the terminator, so reading it
  // is within bounds. It must be "=" so that a key does not match a longer one: with key
  // "SievePrimes", the piece "SievePrimesMin=5" has "M" there and is passed over.
  size_t len = std::strlen(key);
  if (std::strncmp(piece, key, len) != 0 || piece[len] != '=') return nullptr;
  return piece + len + 1;
}

// Leading white space, an optional sign, then at least one digit.
bool has_number(const char* v) {
  while (std::isspace(static_cast<unsigned char>(*v))) v++;
  // The conversion functions return 0 for text without digits, which could not be told from a
  // written 0. This test makes "abc" or an empty value count as no value, while "-5x" passes and
  // reads as -5.
  if (*v == '+' || *v == '-') v++;
  return std::isdigit(static_cast<unsigned char>(*v)) != 0;
}

// Calls found(value) for each matching piece until it returns true.
template <typename F>
int scan_file(const char* file, const char* key, int buffer_size, F found) {
  // Returns 0 when found took a value and 1 otherwise. A file that cannot be opened and a key that
  // is absent look the same to the caller, and both lead to the key's fallback.
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return 1;
  // buffer_size is passed on to read_piece as the size of this array, so it must not be above
  // NUMERIC_LINE_BUFFER.
  char buf[NUMERIC_LINE_BUFFER];
  int result = 1;
  while (read_piece(f, buf, buffer_size) > 0) {
    const char* v = value_of(buf, key);
    // A match that found turns down does not end the search: "Stages=" followed later by
    // "Stages=1" yields 1. The first accepted value wins over later ones.
    if (v != nullptr && found(v)) {
      result = 0;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

// Writes *value only when it returns 0, so the caller has to supply its own fallback on 1.
int read_int_setting(const char* file, const char* key, int* value) {
  return scan_file(file, key, NUMERIC_LINE_BUFFER, [value](const char* v) {
    if (!has_number(v)) return false;
    errno = 0;
    // Digits are read in base 10 and text after them is ignored. A value such as 99999999999 ends
    // as INT_MAX here, so a RESET key sees it as out of range and a CLAMP key takes its upper
    // bound.
    long long n = std::strtoll(v, nullptr, 10);
    // Out-of-range digits saturate; the range checks of the caller take over.
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    *value = static_cast<int>(n);
    return true;
  });
}

// Separate from the int reader because a mask may use all 64 bits, which the saturation to int
// there would cut. The number is decimal: "0x10" stops at the x and reads as 0.
int read_uint64_setting(const char* file, uint64_t* value) {
  return scan_file(file, "SieveCPUMask", NUMERIC_LINE_BUFFER, [value](const char* v) {
    if (!has_number(v)) return false;
    *value = static_cast<uint64_t>(std::strtoull(v, nullptr, 10));
    return true;
  });
}

// Works on whole lines, so a long path or format is not cut at the numeric buffer's size. An empty
// value is not accepted as a find, and a later line with the same key and some text still wins.
int read_string_setting(const char* file, const char* key, std::string* dest) {
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return 1;
  std::string line;
  int result = 1;
  while (read_line(f, &line)) {
    // Up to the first NUL byte, like a C string.
    const char* v = value_of(line.c_str(), key);
    if (v == nullptr) continue;
    const size_t len = std::strcspn(v, "\n");
    // Assigned before the length is tested, so an empty value clears dest even though the result
    // may stay 1. read_string_key relies on this to tell an empty key from an absent one.
    dest->assign(v, len);
    if (len > 0) {
      result = 0;
      break;
    }
  }
  std::fclose(f);
  return result;
}

namespace {

const char* const MSG_HEAD = "\nRuntime options\n";
const char* const MSG_INIFILE = "  Inifile                   %s\n";

// The arguments of these messages are fixed by the call in the key readers, in the order given at
// setting_key. A message may use fewer of them, since printf ignores surplus arguments, but it
// cannot reorder them or ask for more.
const char* const MSG_SPMIN_MISSING = "WARNING: Cannot read SievePrimesMin from inifile, using default value (%d)\n";
const char* const MSG_SPMIN_BAD = "WARNING: SievePrimesMin must be between %d and %d, using default value (%d)\n";
const char* const MSG_SPMIN = "  SievePrimesMin            %d\n";
const char* const MSG_SPMAX_MISSING = "WARNING: Cannot read SievePrimesMax from inifile, using default value (%d)\n";
const char* const MSG_SPMAX_BAD =
    "WARNING: SievePrimesMax must be between SievePrimesMin(%d) and %d, using default value (%d)\n";
const char* const MSG_SPMAX = "  SievePrimesMax            %d\n";
const char* const MSG_SP_MISSING = "WARNING: Cannot read SievePrimes from inifile, using default value (%d)\n";
const char* const MSG_SP_MAX = "WARNING: Read SievePrimes=%d from inifile, using max value (%d)\n";
const char* const MSG_SP_MIN = "WARNING: Read SievePrimes=%d from inifile, using min value (%d)\n";
const char* const MSG_SP = "  SievePrimes               %d\n";
const char* const MSG_SPADJ_MISSING = "WARNING: Cannot read SievePrimesAdjust from inifile, using default value (0)\n";
const char* const MSG_SPADJ_BAD = "WARNING: SievePrimesAdjust must be 0 or 1, using default value (0)\n";
const char* const MSG_SPADJ = "  SievePrimesAdjust         %d\n";
const char* const MSG_NS_MISSING = "WARNING: Cannot read NumStreams from inifile, using default value (%d)\n";
const char* const MSG_NS_MAX = "WARNING: Read NumStreams=%d from inifile, using max value (%d)\n";
const char* const MSG_NS_MIN = "WARNING: Read NumStreams=%d from inifile, using min value (%d)\n";
const char* const MSG_NS = "  NumStreams                %d\n";
// The default stands in the text itself here, as do the bounds in the two messages below, so they
// must be changed together with the GridSize row of key_table.
const char* const MSG_GS_MISSING = "WARNING: Cannot read GridSize from inifile, using default value (3)\n";
const char* const MSG_GS_MAX = "WARNING: Read GridSize=%d from inifile, using max value (4)\n";
const char* const MSG_GS_MIN = "WARNING: Read GridSize=%d from inifile, using min value (0)\n";
const char* const MSG_GS = "  GridSize                  %d\n";
const char* const MSG_WF_MISSING = "WARNING: Cannot read WorkFile from inifile, using default (%s)\n";
const char* const MSG_WF = "  WorkFile                  %s\n";
const char* const MSG_RF_MISSING = "WARNING: Cannot read ResultsFile from inifile, using default (results.txt)\n";
const char* const MSG_RF = "  ResultsFile               %s\n";
const char* const MSG_JRF_MISSING =
    "WARNING: Cannot read JSONResultsFile from inifile, using default (results.json.txt)\n";
const char* const MSG_JRF = "  JSONResultsFile           %s\n";
const char* const MSG_JRF_OFF = "  JSONResultsFile           disabled\n";
const char* const MSG_WFF = "  WagstaffFactorFile        %s\n";
const char* const MSG_WFF_OFF = "  WagstaffFactorFile        disabled\n";
const char* const MSG_CP_MISSING = "WARNING: Cannot read Checkpoints from inifile, enabled by default\n";
const char* const MSG_CP_BAD = "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n";
// Indexed by the key's value, as are the other text arrays below: entry 0 is printed for 0, entry
// 1 for 1.
const char* const MSG_CP[2] = {"  Checkpoints               disabled\n", "  Checkpoints               enabled\n"};
// Reached from 2 upwards, because the two texts above cover 0 and 1.
const char* const MSG_CP_EVERY = "  Checkpoints               every %d classes\n";
const char* const MSG_CPD_MISSING = "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n";
const char* const MSG_CPD_MAX = "WARNING: Maximum value for CheckpointDelay is 3600s\n";
const char* const MSG_CPD_MIN = "WARNING: Minimum value for CheckpointDelay is 0s\n";
const char* const MSG_CPD = "  CheckpointDelay           %ds\n";
const char* const MSG_CPD_IGNORED = "  CheckpointDelay           ignored as Checkpoints > 1\n";
const char* const MSG_ST_MISSING = "WARNING: Cannot read Stages from inifile, enabled by default\n";
const char* const MSG_ST_BAD = "WARNING: Stages must be 0 or 1, enabled by default\n";
const char* const MSG_ST[2] = {"  Stages                    disabled\n", "  Stages                    enabled\n"};
const char* const MSG_SAF_MISSING = "WARNING: Cannot read StopAfterFactor from inifile, set to 1 by default\n";
const char* const MSG_SAF_BAD = "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n";
const char* const MSG_SAF[3] = {"  StopAfterFactor           disabled\n", "  StopAfterFactor           bitlevel\n",
                                "  StopAfterFactor           class\n"};
const char* const MSG_PM_MISSING = "WARNING: Cannot read PrintMode from inifile, set to 0 by default\n";
const char* const MSG_PM_BAD = "WARNING: PrintMode must be 0 or 1, set to 0 by default\n";
const char* const MSG_PM[2] = {"  PrintMode                 full\n", "  PrintMode                 compact\n"};
const char* const MSG_UID = "  V5UserID                  %s\n";
const char* const MSG_UID_NONE = "  V5UserID                  none\n";
const char* const MSG_CID = "  ComputerID                %s\n";
const char* const MSG_CID_NONE = "  ComputerID                none\n";
const char* const MSG_AS_MISSING = "WARNING: Cannot read AllowSleep from inifile, set to 0 by default\n";
const char* const MSG_AS_BAD = "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n";
const char* const MSG_AS[2] = {"  AllowSleep                no\n", "  AllowSleep                yes\n"};
const char* const MSG_TS_BAD = "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n";
const char* const MSG_TS[2] = {"  TimeStampInResults        no\n", "  TimeStampInResults        yes\n"};
const char* const MSG_VS_MISSING = "WARNING: Cannot read VectorSize from inifile, taking the device's advice\n";
const char* const MSG_VS_BAD = "WARNING: VectorSize must be one of 1, 2, 4, 8 or 16, taking the device's advice\n";
// Printed for the sizes 1 to 16. Value 0, VECTOR_SIZE_ADVISED, is caught by the one-entry text
// array below.
const char* const MSG_VS = "  VectorSize                %d\n";
// The device is not known yet: the start-up says which size it advises.
const char* const MSG_VS_ADVICE[1] = {"  VectorSize                the device's advice\n"};
const char* const MSG_GT_MISSING = "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n";
const char* const MSG_GT_BAD = "WARNING: Unknown setting \"%s\" for GPUType, using default (AUTO)\n";
const char* const MSG_GT = "  GPUType                   %s\n";
const char* const MSG_SOG_MISSING = "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n";
const char* const MSG_SOG_BAD = "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n";
const char* const MSG_SOG[2] = {"  SieveOnGPU                no\n", "  SieveOnGPU                yes\n"};
const char* const MSG_GPS_MISSING = "WARNING: Cannot read GPUSieve from inifile, set to 0 by default\n";
const char* const MSG_GPS_BAD = "WARNING: GPUSieve must be 0 or 1, set to 0 by default\n";
const char* const MSG_GPS[2] = {"  GPUSieve                  no\n", "  GPUSieve                  yes\n"};
const char* const MSG_GPSP_MISSING = "WARNING: Cannot read GPUSievePrimes from inifile, using default value (%d)\n";
const char* const MSG_GPSP_BAD = "WARNING: GPUSievePrimes must be between %d and %d, using default value (%d)\n";
const char* const MSG_GPSP = "  GPUSievePrimes            %d\n";
const char* const MSG_GPSS_MISSING = "WARNING: Cannot read GPUSieveSize from inifile, using default value (%d)\n";
const char* const MSG_GPSS_BAD = "WARNING: GPUSieveSize must be between %d and %d, using default value (%d)\n";
const char* const MSG_GPSS = "  GPUSieveSize              %dMi\n";
const char* const MSG_SE_MISSING = "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n";
const char* const MSG_SE_BAD = "WARNING: SmallExp must be 0 or 1, set to 0 by default\n";
const char* const MSG_SE[2] = {"  SmallExp                  no\n", "  SmallExp                  yes\n"};
const char* const MSG_MASK_MISSING = "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n";
const char* const MSG_MASK = "  SieveCPUMask              %lld\n";

// Selects the reader in read_settings, and with it which fields of a row matter: the string reader
// ignores the bounds and store, the int reader ignores field and apply.
enum key_kind { INT_KEY, STRING_KEY, MASK_KEY };

// What an int key does with a value outside its bounds: take bad_value, or
// the nearer bound (the upper bound is tested first).
enum range_rule { RESET, CLAMP, ONE_OF };

// One key of the settings file. Messages are printf formats:
//   missing          (fallback)             the key yields no value
//   bad              RESET: (lo, hi, bad_value), ONE_OF: none, CLAMP: (v, lo)
//   above            CLAMP: (v, hi)
//   report / texts   int: texts[v] when v < text_count, else report with (v);
//                    string: report with (text), or report_none when missing
// A null message prints nothing.
struct setting_key {
  // Zero is the neutral value of the optional fields that follow: a null callback or message is
  // skipped and a text_count of 0 means that report is used. The builders depend on this when they
  // start from an empty row.
  key_kind kind;
  const char* name;

  // int keys
  int fallback;
  range_rule rule;
  int lo, hi;  // ONE_OF: allowed values as bits of lo (value v: bit v)
  // Makes hi itself a refused value. It has no effect together with unsigned_compare, which
  // above() tests first.
  bool hi_exclusive;
  bool unsigned_compare;              // bounds compared as unsigned values
  // Null keeps the fixed lo or hi. A callback is evaluated when its own key is read, so the keys
  // it looks at must stand earlier in the table.
  int (*dyn_lo)(const settings& rs);  // bounds that depend on earlier keys
  int (*dyn_hi)(const settings& rs);
  // Used by RESET and ONE_OF, and it may differ from fallback: SievePrimesMax takes 1000000 when
  // it is absent but 200000 when its value is out of range.
  int bad_value;
  const char* missing;
  const char* bad;
  const char* above;
  const char* report;
  // Must hold at least text_count entries, entry v being the line for value v.
  const char* const* texts;
  int text_count;
  // Receives the value after the range rule has been applied. GridSize depends on that: its store
  // shifts 131072 by v, which is then 0 to 4, so 3 stores 1048576.
  void (*store)(settings& rs, int v);
  // The key is read only when this holds; otherwise fallback is stored and
  // skipped is printed.
  bool (*applies)(const settings& rs);
  const char* skipped;

  // string keys: the field (null: the reader's scratch text), the fallback
  // text; apply takes the final text and may refuse a read one (then bad is
  // printed with it and the fallback is taken).
  std::string* (*field)(settings& rs);
  const char* text_fallback;
  const char* report_none;
  // Also called with text_fallback, and that result is not looked at, so the fallback has to be a
  // text it accepts.
  bool (*apply)(settings& rs, const char* text);
  // Set for a key whose empty value is a choice: the field stays empty and
  // this is printed, where other keys take their fallback with a warning.
  const char* empty_is_off;
};

// Builders, so that each row reads as what the key is.
setting_key int_key(const char* name, int fallback, range_rule rule, int lo, int hi, int bad_value, const char* missing,
                    const char* bad, const char* above, const char* report, void (*store)(settings&, int)) {
  // The braces zero every field, so the settings not passed here are off. The wrappers below take
  // a row by value, change their own fields and return it, which is why they can be nested around
  // one another in the table.
  setting_key k{};
  k.kind = INT_KEY;
  k.name = name;
  k.fallback = fallback;
  k.rule = rule;
  k.lo = lo;
  k.hi = hi;
  k.bad_value = bad_value;
  k.missing = missing;
  k.bad = bad;
  k.above = above;
  k.report = report;
  k.store = store;
  return k;
}

setting_key with_texts(setting_key k, const char* const* texts, int count) {
  k.texts = texts;
  k.text_count = count;
  return k;
}

// A 0/1 switch: missing or bad values become 0.
setting_key flag_key(const char* name, const char* missing, const char* bad, const char* const texts[2],
                     void (*store)(settings&, int)) {
  // No report format is needed: after RESET the value is 0 or 1, and both have a text.
  return with_texts(int_key(name, 0, RESET, 0, 1, 0, missing, bad, nullptr, nullptr, store), texts, 2);
}

setting_key string_key(const char* name, std::string* (*field)(settings&), const char* fallback, const char* missing,
                       const char* report, const char* report_none = nullptr,
                       bool (*apply)(settings&, const char*) = nullptr, const char* bad = nullptr) {
  setting_key k{};
  k.kind = STRING_KEY;
  k.name = name;
  k.field = field;
  k.text_fallback = fallback;
  k.missing = missing;
  k.report = report;
  k.report_none = report_none;
  k.apply = apply;
  k.bad = bad;
  return k;
}

// Set on a row whose empty value is meant. It makes read_string_key put the fallback into the
// field before reading, so that an empty field afterwards can be told from an untouched one.
setting_key empty_turns_off(setting_key k, const char* report) {
  k.empty_is_off = report;
  return k;
}

// Stored sieve prime counts are at most 1000000, so the conversion to int keeps their value.
int spmin(const settings& rs) {
  return static_cast<int>(rs.sieve_primes_min);
}
int spmax(const settings& rs) {
  return static_cast<int>(rs.sieve_primes_max);
}

// Bounds that depend on keys read before.
setting_key bounded_by(setting_key k, int (*lo)(const settings&), int (*hi)(const settings&),
                       bool unsigned_compare = false) {
  k.dyn_lo = lo;
  k.dyn_hi = hi;
  k.unsigned_compare = unsigned_compare;
  return k;
}

// SievePrimesMin uses this: 999999 is accepted, 1000000 is replaced by the default.
setting_key upper_bound_open(setting_key k) {
  k.hi_exclusive = true;
  return k;
}

// For a key that another one makes pointless. Its line in the file is then not consulted at all,
// so a bad value there draws no range warning either.
setting_key only_when(setting_key k, bool (*applies)(const settings&), const char* skipped) {
  k.applies = applies;
  k.skipped = skipped;
  return k;
}

// v must be 0 to 30, as shifting into the sign bit of an int has to be avoided; the ONE_OF test
// checks this before calling it.
constexpr int bit(int v) {
  return 1 << v;
}

// Compares the whole name, case included, and stores the type of the matching entry. On false
// gpu_type is left as it was, and read_string_key then calls again with the fallback "AUTO".
bool apply_gpu_type(settings& rs, const char* text) {
  // UNKNOWN is a detection outcome, not a choice.
  for (int t = 0; t < GPU_TYPE_COUNT; t++) {
    if (t != GPU_UNKNOWN && std::strcmp(text, gpu_types[t].name) == 0) {
      rs.gpu_type = gpu_types[t].type;
      return true;
    }
  }
  return false;
}

// The order of the rows is the order of reading and of the printed report, and some rows need it:
// SievePrimesMax uses SievePrimesMin, SievePrimes uses both, SievePrimesAdjust uses SievePrimes
// and CheckpointDelay uses Checkpoints. Moving one of them ahead of what it uses would make it
// work on a field that has not been read. The array is static, so the returned pointer stays valid
// after the call.
const setting_key* key_table(size_t* count) {
  static const setting_key keys[] = {
      upper_bound_open(int_key("SievePrimesMin", 5000, RESET, 256, 1000000, 5000, MSG_SPMIN_MISSING, MSG_SPMIN_BAD,
                               nullptr, MSG_SPMIN,
                               [](settings& rs, int v) { rs.sieve_primes_min = static_cast<uint32_t>(v); })),
      bounded_by(
          int_key("SievePrimesMax", 1000000, RESET, 0, 1000000, 200000, MSG_SPMAX_MISSING, MSG_SPMAX_BAD, nullptr,
                  MSG_SPMAX, [](settings& rs, int v) { rs.sieve_primes_max = static_cast<uint32_t>(v); }),
          spmin, nullptr),
      // Compared as unsigned, so a negative value counts as above the maximum.
      bounded_by(int_key("SievePrimes", 25000, CLAMP, 0, 0, 0, MSG_SP_MISSING, MSG_SP_MIN, MSG_SP_MAX, MSG_SP,
                         [](settings& rs, int v) { rs.sieve_primes = static_cast<uint32_t>(v); }),
                 spmin, spmax, true),
      int_key("SievePrimesAdjust", 0, RESET, 0, 1, 0, MSG_SPADJ_MISSING, MSG_SPADJ_BAD, nullptr, MSG_SPADJ,
              [](settings& rs, int v) {
                // The report has already shown SievePrimesMax as read. With a maximum of 200000, a
                // start value of 25000 and no tuning, the field becomes 25000, which
                // apply_settings then hands on as the run's upper limit.
                rs.sieve_primes_adjust = v;
                // Without tuning the sieve never needs more primes than it starts with.
                if (v == 0) rs.sieve_primes_max = rs.sieve_primes;
              }),
      int_key("NumStreams", 3, CLAMP, 1, MAX_STREAMS, 0, MSG_NS_MISSING, MSG_NS_MIN, MSG_NS_MAX, MSG_NS,
              [](settings& rs, int v) { rs.num_streams = v; }),
      int_key("GridSize", 3, CLAMP, 0, 4, 0, MSG_GS_MISSING, MSG_GS_MIN, MSG_GS_MAX, MSG_GS,
              [](settings& rs, int v) { rs.threads_per_grid_max = 131072u << v; }),
      string_key(
          "WorkFile", [](settings& rs) { return &rs.workfile; }, "worktodo.txt", MSG_WF_MISSING, MSG_WF),
      string_key(
          "ResultsFile", [](settings& rs) { return &rs.resultsfile; }, "results.txt", MSG_RF_MISSING, MSG_RF),
      empty_turns_off(string_key(
                          "JSONResultsFile", [](settings& rs) { return &rs.jsonresultsfile; }, "results.json.txt",
                          MSG_JRF_MISSING, MSG_JRF),
                      MSG_JRF_OFF),
      // Off unless named: most users factor Mersenne numbers only.
      empty_turns_off(
          string_key(
              "WagstaffFactorFile", [](settings& rs) { return &rs.wagstaff_factor_file; }, "", nullptr, MSG_WFF),
          MSG_WFF_OFF),
      with_texts(int_key("Checkpoints", 1, RESET, 0, INT_MAX, 1, MSG_CP_MISSING, MSG_CP_BAD, nullptr, MSG_CP_EVERY,
                         [](settings& rs, int v) { rs.checkpoints = v; }),
                 MSG_CP, 2),
      only_when(
          int_key("CheckpointDelay", 300, CLAMP, 0, 3600, 0, MSG_CPD_MISSING, MSG_CPD_MIN, MSG_CPD_MAX, MSG_CPD,
                  [](settings& rs, int v) { rs.checkpoint_delay = v; }),
          [](const settings& rs) { return rs.checkpoints <= 1; }, MSG_CPD_IGNORED),
      with_texts(int_key("Stages", 1, RESET, 0, 1, 1, MSG_ST_MISSING, MSG_ST_BAD, nullptr, nullptr,
                         [](settings& rs, int v) { rs.stages = v; }),
                 MSG_ST, 2),
      with_texts(int_key("StopAfterFactor", 1, RESET, 0, 2, 1, MSG_SAF_MISSING, MSG_SAF_BAD, nullptr, nullptr,
                         [](settings& rs, int v) { rs.stop_after_factor = v; }),
                 MSG_SAF, 3),
      flag_key("PrintMode", MSG_PM_MISSING, MSG_PM_BAD, MSG_PM, [](settings& rs, int v) { rs.print_mode = v; }),
      string_key(
          "V5UserID", [](settings& rs) { return &rs.v5userid; }, "", nullptr, MSG_UID, MSG_UID_NONE),
      string_key(
          "ComputerID", [](settings& rs) { return &rs.computerid; }, "", nullptr, MSG_CID, MSG_CID_NONE),
      string_key(
          "ProgressHeader", [](settings& rs) { return &rs.progress_header; }, DEFAULT_PROGRESS_HEADER, nullptr,
          nullptr),
      string_key(
          "PrintFormat", [](settings& rs) { return &rs.progress_format; }, DEFAULT_PROGRESS_FORMAT, nullptr, nullptr),
      flag_key("AllowSleep", MSG_AS_MISSING, MSG_AS_BAD, MSG_AS, [](settings& rs, int v) { rs.allow_sleep = v; }),
      flag_key("TimeStampInResults", nullptr, MSG_TS_BAD, MSG_TS,
               [](settings& rs, int v) { rs.time_stamp_in_results = v; }),
      with_texts(int_key("VectorSize", VECTOR_SIZE_ADVISED, ONE_OF, bit(1) | bit(2) | bit(4) | bit(8) | bit(16), 0,
                         VECTOR_SIZE_ADVISED, MSG_VS_MISSING, MSG_VS_BAD, nullptr, MSG_VS,
                         [](settings& rs, int v) { rs.vector_size = v; }),
                 MSG_VS_ADVICE, 1),
      string_key("GPUType", nullptr, "AUTO", MSG_GT_MISSING, MSG_GT, nullptr, apply_gpu_type, MSG_GT_BAD),
      flag_key("SieveOnGPU", MSG_SOG_MISSING, MSG_SOG_BAD, MSG_SOG, [](settings& rs, int v) { rs.sieve_on_gpu = v; }),
      flag_key("SmallExp", MSG_SE_MISSING, MSG_SE_BAD, MSG_SE, [](settings& rs, int v) { rs.small_exp = v; }),
      flag_key("GPUSieve", MSG_GPS_MISSING, MSG_GPS_BAD, MSG_GPS, [](settings& rs, int v) { rs.gpu_sieve = v; }),
      int_key("GPUSievePrimes", 10000, RESET, 100, 1000000, 10000, MSG_GPSP_MISSING, MSG_GPSP_BAD, nullptr, MSG_GPSP,
              [](settings& rs, int v) { rs.gpu_sieve_primes = static_cast<uint32_t>(v); }),
      int_key("GPUSieveSize", 32, RESET, 1, 128, 32, MSG_GPSS_MISSING, MSG_GPSS_BAD, nullptr, MSG_GPSS,
              [](settings& rs, int v) { rs.gpu_sieve_size = static_cast<uint32_t>(v); }),
      [] {
        // The mask reader uses just the name and the two messages, so the other fields stay zero;
        // its fallback of 0 is written into read_mask_key.
        setting_key k{};
        k.kind = MASK_KEY;
        k.name = "SieveCPUMask";
        k.missing = MSG_MASK_MISSING;
        k.report = MSG_MASK;
        return k;
      }(),
  };
  *count = sizeof keys / sizeof keys[0];
  return keys;
}

// In an unsigned comparison a negative value is never below lo: -1 turns into 4294967295 and is
// left for above() to catch.
bool below(const setting_key& k, int v, int lo) {
  return k.unsigned_compare ? static_cast<uint32_t>(v) < static_cast<uint32_t>(lo) : v < lo;
}

// The unsigned case returns before hi_exclusive is considered, so a row cannot combine the two.
bool above(const setting_key& k, int v, int hi) {
  if (k.unsigned_compare) return static_cast<uint32_t>(v) > static_cast<uint32_t>(hi);
  return k.hi_exclusive ? v >= hi : v > hi;
}

// The attribute lets the compiler check calls whose format is a literal. Messages that come from
// the table escape that check, so a new row's conversions must be compared by hand with the
// arguments its reader passes.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print(const char* format, ...) {
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
}

// Settles one int key in a fixed order: whether it applies, its bounds, the value or its
// replacement with a warning, the report line, and last the store. Each path through here calls
// store once, so the field is set even when the file lacks the key or holds a bad value.
void read_int_key(settings& rs, const setting_key& k) {
  const char* ini = rs.inifile.c_str();
  if (k.applies != nullptr && !k.applies(rs)) {
    // With Checkpoints=5, for example, CheckpointDelay gets its 300 without a look at the file.
    k.store(rs, k.fallback);
    print("%s", k.skipped);
    return;
  }
  // Taken from rs at this moment, so the earlier rows must already have stored their values.
  const int lo = k.dyn_lo != nullptr ? k.dyn_lo(rs) : k.lo;
  const int hi = k.dyn_hi != nullptr ? k.dyn_hi(rs) : k.hi;
  int v = 0;
  if (read_int_setting(ini, k.name, &v) != 0) {
    print(k.missing, k.fallback);
    v = k.fallback;
  } else if (k.rule == RESET && (below(k, v, lo) || above(k, v, hi))) {
    // lo and hi are the bounds in force, so the SievePrimesMax warning shows the SievePrimesMin
    // actually taken. The 0/1 switches have messages without conversions and ignore the arguments.
    print(k.bad, lo, hi, k.bad_value);
    v = k.bad_value;
  } else if (k.rule == ONE_OF && (v < 0 || v > 30 || (lo & bit(v)) == 0)) {
    // The allowed values are the set bits of lo: for VectorSize 2 + 4 + 16 + 256 + 65536 = 65814.
    // A 3 asks for bit 8, which is not in it, and is refused; so is a written 0, although 0 is
    // also the value that takes its place.
    print("%s", k.bad);
    v = k.bad_value;
  } else if (k.rule == CLAMP && above(k, v, hi)) {
    // SievePrimes=-1 ends here: as unsigned it is 4294967295, above any maximum, and becomes
    // SievePrimesMax. NumStreams=20 becomes 10.
    print(k.above, v, hi);
    v = hi;
  } else if (k.rule == CLAMP && below(k, v, lo)) {
    print(k.bad, v, lo);
    v = lo;
  }
  // The lower test keeps a negative value from indexing the texts. Checkpoints=1 prints its text,
  // while Checkpoints=5 is past the two entries and goes to the report format.
  if (v >= 0 && v < k.text_count)
    print("%s", k.texts[v]);
  else
    print(k.report, v);
  k.store(rs, v);
}

// Reads a text straight into its settings field, lets apply judge it, and falls back when it is
// absent or refused. The warning, if there is one, comes before the report line, and the report
// shows the text finally taken.
void read_string_key(settings& rs, const setting_key& k) {
  std::string scratch;
  // A reference, so the assignments below change the settings field itself. GPUType has no text
  // field: its text lives in scratch for this call and apply stores the resulting type.
  std::string& text = k.field != nullptr ? *k.field(rs) : scratch;
  // With the fallback in place first, only an empty value leaves the field
  // empty without a value found.
  if (k.empty_is_off != nullptr) text = k.text_fallback;
  const bool found = read_string_setting(rs.inifile.c_str(), k.name, &text) == 0;
  // For JSONResultsFile an absent key leaves the preset "results.json.txt" and goes on to the
  // missing message, while "JSONResultsFile=" has cleared it and ends here. The fallback of
  // WagstaffFactorFile is empty itself, so for that key absence also means off.
  if (!found && k.empty_is_off != nullptr && text.empty()) {
    print("%s", k.empty_is_off);
    return;
  }
  bool refused = false;
  if (!found) {
    print(k.missing, k.text_fallback);
  } else if (k.apply != nullptr && !k.apply(rs, text.c_str())) {
    // Has to come before the fallback is put in place below, as it quotes the refused text.
    print(k.bad, text.c_str());
    refused = true;
  }
  if (!found || refused) {
    text = k.text_fallback;
    // Needed because a refused text has stored nothing: the fallback must take the same way into
    // the settings as a value that was read.
    if (k.apply != nullptr) k.apply(rs, text.c_str());
  }
  // Depends on found alone: after a refusal the ordinary report is printed with the fallback in
  // it.
  if (!found && k.report_none != nullptr)
    print("%s", k.report_none);
  else
    print(k.report, text.c_str());
}

// Has no range rule, as any 64-bit value is a possible mask. An absent key gives 0.
void read_mask_key(settings& rs, const setting_key& k) {
  uint64_t mask = 0;
  if (read_uint64_setting(rs.inifile.c_str(), &mask) != 0) {
    print("%s", k.missing);
    mask = 0;
  }
  // The cast fits the %lld of the message and touches only the printed number; the field below
  // receives the unsigned mask.
  print(k.report, static_cast<long long>(mask));
  rs.sieve_cpu_mask = mask;
}

const char* const MSG_FILE_MISSING =
    "WARNING: Cannot read settings file \"%s\" (%s), every setting takes its default\n";
// The last %s takes the case hint, or an empty string when there is none.
const char* const MSG_UNKNOWN_KEY = "WARNING: Unknown key \"%s\" in line %d of \"%s\", the line is ignored%s\n";
const char* const HINT_CASE = " (keys are case-sensitive: %s)";
const char* const MSG_SPACED_KEY =
    "WARNING: Key \"%s\" in line %d of \"%s\" is not read: no spaces are allowed before the key or \"=\"\n";

const setting_key* find_key(const setting_key* keys, size_t count, const std::string& name, bool ignore_case) {
  for (size_t i = 0; i < count; i++) {
    const char* k = keys[i].name;
    // name is a std::string, so == compares the characters and not two pointers. The case-blind
    // search is used just to find a key to suggest; such a line is still not read.
    if (ignore_case ? strcasecmp(k, name.c_str()) == 0 : name == k) return &keys[i];
  }
  return nullptr;
}

// A line that looks like "Key=Value" (white space allowed, so that a key the
// reader passes over for a blank is caught too) whose key is not one of ours.
void warn_unknown_keys(FILE* f, const char* file, const setting_key* keys, size_t count) {
  // Runs apart from the key readers, which look for known names and would pass over a misspelt
  // line in silence. It only prints and changes no setting.
  std::string line;
  int number = 0;
  // c holds the last character read, so when the file ends without a line feed the last line is
  // still examined before this condition stops the loop.
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = std::getc(f)) != EOF && c != '\n') line += static_cast<char>(c);
    // After a final line feed there is one more empty read, which is not a line and must not be
    // counted.
    if (c == EOF && line.empty()) break;
    // Counted before any line is skipped, so the number in a warning includes blank lines and
    // comments.
    number++;
    size_t at = line.find_first_not_of(" \t");
    const bool indented = at != 0;
    // Skips blank lines and lines whose first visible character is not a letter, such as those
    // starting with "#" or ";".
    if (at == std::string::npos || !std::isalpha(static_cast<unsigned char>(line[at]))) continue;
    size_t end = at;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) end++;
    // Looks past blanks for the "=": in "Stages = 1" the name ends at 6 and the sign is at 7. A
    // line with something else after its first word is taken as prose and skipped.
    size_t eq = line.find_first_not_of(" \t", end);
    if (eq == std::string::npos || line[eq] != '=') continue;
    const std::string name = line.substr(at, end - at);
    // value_of wants the name at the very start and the "=" directly after it, so a blank in
    // either place means that the key readers do not see the line.
    const bool spaced = indented || eq != end;
    if (find_key(keys, count, name, false) != nullptr) {
      // The name is a known one, so the spacing is all there is to report.
      if (spaced) std::printf(MSG_SPACED_KEY, name.c_str(), number, file);
      continue;
    }
    char hint[128] = "";
    // For "stages=1" the second search finds "Stages" and the hint names it; with no such match
    // the hint stays empty. snprintf limits the text to the buffer.
    if (const setting_key* k = find_key(keys, count, name, true)) std::snprintf(hint, sizeof hint, HINT_CASE, k->name);
    std::printf(MSG_UNKNOWN_KEY, name.c_str(), number, file, hint);
  }
}

}  // namespace

// Fills every field that has a row in the table, whatever the state of the file: bad or absent
// values are replaced with a warning or in silence, and none ends the reading. The result is 1
// only when the file could not be opened or read, and the settings then hold their defaults.
// rs.inifile must be set before the call.
int read_settings(settings& rs) {
  std::printf("%s", MSG_HEAD);
  std::printf(MSG_INIFILE, rs.inifile.c_str());
  size_t count = 0;
  const setting_key* keys = key_table(&count);
  // Once for the whole file, before the per-key warnings it explains.
  const char* ini = rs.inifile.c_str();
  FILE* f = std::fopen(ini, "r");
  bool readable = f != nullptr;
  if (f != nullptr) {
    warn_unknown_keys(f, ini, keys, count);
    readable = !std::ferror(f);  // a folder opens, but yields no lines
    // fclose may change errno, and the message below still needs the reason for the failed read.
    const int saved = errno;
    std::fclose(f);
    errno = saved;
  }
  if (!readable) std::printf(MSG_FILE_MISSING, ini, std::strerror(errno));
  // Each reader opens the file anew and searches it from the start, so the order of lines in the
  // file does not matter between different keys; the order of the table does.
  for (size_t i = 0; i < count; i++) {
    const setting_key& k = keys[i];
    if (k.kind == INT_KEY)
      read_int_key(rs, k);
    else if (k.kind == STRING_KEY)
      read_string_key(rs, k);
    else
      read_mask_key(rs, k);
  }
  return readable ? 0 : 1;
}

void apply_settings(run_state& rs, const settings& s) {
  // Keeps a pointer, not a copy, so s must outlive the use of rs. The values copied below are the
  // ones the run may change while the settings stay constant.
  rs.cfg = &s;
  rs.gpu_type = s.gpu_type;
  rs.sieve_primes = s.sieve_primes;
  rs.sieve_primes_upper_limit = s.sieve_primes_max;
  // Comes after cfg is set, because the parser takes the format and the two ID texts through
  // rs.cfg.
  parse_progress_format(rs);
}
