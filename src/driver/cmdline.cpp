// Command-line parsing and the usage text.
#include "driver/cmdline.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/number_form.hpp"
#include "files/work_file.hpp"

namespace {

const char* const MSG_NO_DEVICE = "ERROR: no device number specified for option \"-d\"\n";
const char* const MSG_BAD_DEVICE = "ERROR: can't parse <device number> for option \"-d\"\n";
const char* const MSG_DEVICE_LIST = "ERROR: -d %s: %s\n";
const char* const MSG_TF_MISSING = "ERROR: missing parameters for option \"%s\"\n";
const char* const MSG_TF_BAD = "ERROR: can't parse parameter <%s> for option \"%s\"\n";
const char* const MSG_NO_INIFILE = "ERROR: no file name specified for option \"%s\"\n";
const char* const MSG_UNKNOWN = "ERROR: unknown option '%s'\n";
const char* const MSG_PERFTEST_BAD = "ERROR: can't parse <n> for option \"--perftest\"\n";
// The two %d take TUNE_SECONDS_MIN and TUNE_SECONDS_MAX, so the message follows the limits that
// the parser tests.
const char* const MSG_BAD_SECONDS = "ERROR: can't parse <seconds> for option \"--seconds\" (%d to %d)\n";
const char* const MSG_NEEDS_TUNE = "ERROR: option \"%s\" goes with \"--tune\"\n";
constexpr int32_t TUNE_SECONDS_MIN = 10, TUNE_SECONDS_MAX = 86400;

const char* const USAGE_BANNER = KORVIX_VERSION
    "\n"
    "korvix is free software: you may use, copy, change and share it. It comes\n"
    "without any warranty, not even of fitness for a particular purpose.\n"
    "\n";
// The first entry is the one used as a printf format, for the program name. The others are printed
// through "%s", so a percent sign in them would need no doubling.
const char* const USAGE_LINES[] = {
    "Usage: %s [options]\n",
    "  -h|--help              display this help and exit\n",
    "  --version              display the version and exit\n",
    "  -d <xy>                specify to use OpenCL platform number x and\n",
    "                         device number y in this program\n",
    "  -d c                   force using all CPUs\n",
    "  -d g                   force using the first GPU\n",
    "  -d <xy>,<xy>,...       share the work out over several devices\n",
    "  -d all                 use every GPU (every device when there is no GPU)\n",
    "  -tf <exp> <min> <max>  trial factor M<exp> from 2^<min> to 2^<max> and exit\n",
    "                         instead of parsing the worktodo file\n",
    "  -tfw <exp> <min> <max> the same for the Wagstaff number (2^<exp>+1)/3\n",
    "  -i|--inifile <file>    load <file> as inifile (default: korvix.ini)\n",
    "  -st                    run builtin selftest (half the testcases) and exit\n",
    "  -st2                   run builtin selftest (all testcases) and exit\n",
    "  --tune                 measure the settings that change speed on the device\n",
    "                         (-d, and -tf for the assignment to measure on) and\n",
    "                         offer to write the fastest into the settings file\n",
    "  --write                with --tune: write them without asking\n",
    "  --seconds <n>          with --tune: the time it may take (default 180)\n",
    "\n",
    "options for debugging purposes\n",
    "  --timertest            run test of timer functions and exit\n",
    "  --sleeptest            run test of sleep functions and exit\n",
    "  --perftest             run performance test of the sieve and other parts, then exit\n",
    "  --CLtest               run test of some OpenCL functions and exit\n",
    "                         specify -d before --CLtest to test the specified device\n",
};

// A whole signed decimal within int32; empty text is no number.
bool parse_int32(const char* s, int32_t* out) {
  // Without this test strtoll would consume nothing, leave end at the terminator and let the empty
  // text pass as 0.
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  // strtoll skips leading white space and takes a sign, so " 5" and "+5" are accepted here;
  // callers that want bare digits check for them first. *out keeps its old value on failure, which
  // is how defaults survive.
  long long v = std::strtoll(s, &end, 10);
  if (*end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Works on its own copy, so the result still carries the options read so far along with the exit
// action and code.
cmdline_options exit_with(cmdline_options o, int code) {
  o.action = CMDLINE_EXIT;
  o.exit_code = code;
  return o;
}

}  // namespace

void print_usage(const char* program) {
  std::printf("%s", USAGE_BANNER);
  std::printf(USAGE_LINES[0], program);
  for (size_t i = 1; i < sizeof USAGE_LINES / sizeof USAGE_LINES[0]; i++) std::printf("%s", USAGE_LINES[i]);
}

// Cuts the text at each comma and checks an item before adding it. On failure *out holds the items
// before the bad one, so callers should use it only after true.
bool parse_device_list(const char* text, std::vector<int32_t>* out, std::string* error) {
  out->clear();
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ',');
    const std::string item = end != nullptr ? std::string(p, end) : std::string(p);
    // Also catches a trailing comma: in "11," the last item starts at the terminator and is empty.
    if (item.empty()) {
      *error = "empty item in the device list";
      return false;
    }
    // platform and device digits as a single -d takes them, each from 1
    bool digits = item.size() >= 2;
    // Rules out the signs and spaces that parse_int32 would let through.
    for (char c : item) digits = digits && c >= '0' && c <= '9';
    int32_t n = 0;
    // The last digit is the device and the rest the platform: 12 is platform 1, device 2. "10"
    // fails for its device 0 and "01" for its platform 0; a number too large for int32 fails in
    // parse_int32.
    if (!digits || !parse_int32(item.c_str(), &n) || n % 10 == 0 || n / 10 == 0) {
      *error = "\"" + item + "\" is not a device number";
      return false;
    }
    // Compared as numbers, so "011" after "11" counts as a repeat.
    for (int32_t seen : *out)
      if (seen == n) {
        *error = "device " + item + " is named twice";
        return false;
      }
    out->push_back(n);
    if (end == nullptr) return true;
    p = end + 1;
  }
}

// Options take effect as they are met, so a repeated -i or -st/-st2 leaves the last one in force.
// Help, version, errors and the debugging modes return at once, and arguments behind them are not
// looked at.
cmdline_options parse_command_line(int argc, const char* const* argv, settings& s, run_control& ctl,
                                   assignment_check check) {
  cmdline_options o;
  bool seconds_given = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
      print_usage(argv[0]);
      return exit_with(o, 0);
    } else if (std::strcmp(a, "--version") == 0) {
      std::printf("%s\n", KORVIX_VERSION);
      return exit_with(o, 0);
    } else if (std::strcmp(a, "-d") == 0) {
      if (i + 1 >= argc) {
        std::printf("%s", MSG_NO_DEVICE);
        return exit_with(o, 1);
      }
      const char* d = argv[++i];
      // Tested before the single letters and numbers. The list stays empty here, as the devices
      // are not known while parsing.
      if (std::strcmp(d, "all") == 0) {
        o.all_devices = true;
        o.device_list.clear();
        o.device_number = 0;
      } else if (std::strchr(d, ',') != nullptr) {
        std::string why;
        if (!parse_device_list(d, &o.device_list, &why)) {
          std::printf(MSG_DEVICE_LIST, d, why.c_str());
          return exit_with(o, 1);
        }
        o.all_devices = false;
        // The first of the list doubles as the single device number: "12,11" gives 12. The list
        // has at least one item, since an empty one is refused.
        o.device_number = o.device_list[0];
      } else if (d[0] == 'c') {
        // Just the first letter is compared. The values -1 and 10000 stand for all CPUs and for
        // the first GPU, apart from any two-digit platform and device number.
        o.device_number = -1;
      } else if (d[0] == 'g') {
        o.device_number = 10000;
      } else if (!parse_int32(d, &o.device_number)) {
        std::printf("%s", MSG_BAD_DEVICE);
        return exit_with(o, 1);
      }
    } else if (std::strcmp(a, "-tf") == 0 || std::strcmp(a, "-tfw") == 0) {
      // Three values must follow, so i + 3 has to be a valid index before argv is read there.
      if (i + 3 >= argc) {
        std::printf(MSG_TF_MISSING, a);
        return exit_with(o, 1);
      }
      // For "-tf" index 3 is the terminating zero, so the read stays inside the text for both
      // spellings.
      o.form = a[3] == 'w' ? &wagstaff_form() : &mersenne_form();
      // Texts that are no whole number cannot be parsed; the numbers that are
      // go through the work file's reading, so both take the same texts.
      const char* exp_text = argv[i + 1];
      const size_t exp_len = std::strlen(exp_text);
      // The exponent is tested as text and not through parse_int32, because it is kept in 64 bits
      // and may exceed int32.
      if (exp_len == 0 || std::strspn(exp_text, "0123456789") != exp_len) {
        std::printf(MSG_TF_BAD, "exp", a);
        return exit_with(o, 1);
      }
      // This parse serves to name the bad parameter in the message; the value is replaced below by
      // the one valid_assignment_text delivers.
      if (!parse_int32(argv[i + 2], &o.bit_min)) {
        std::printf(MSG_TF_BAD, "min", a);
        return exit_with(o, 1);
      }
      if (!parse_int32(argv[i + 3], &o.bit_max)) {
        std::printf(MSG_TF_BAD, "max", a);
        return exit_with(o, 1);
      }
      assignment given;
      given.form = o.form;
      if (!valid_assignment_text(exp_text, argv[i + 2], argv[i + 3], &given)) return exit_with(o, 1);
      o.exponent = given.exponent;
      o.bit_min = given.bit_min;
      o.bit_max = given.bit_max;
      i += 3;
      // The second check goes through the function passed in, where 0 means refused. It comes
      // before use_workfile is cleared, so that happens for an accepted assignment alone.
      if (!check(*o.form, o.exponent, o.bit_min, o.bit_max)) return exit_with(o, 1);
      o.use_workfile = false;
    } else if (std::strcmp(a, "-st") == 0) {
      ctl.mode = MODE_SELFTEST_HALF;
    } else if (std::strcmp(a, "-st2") == 0) {
      ctl.mode = MODE_SELFTEST_FULL;
    } else if (std::strcmp(a, "-i") == 0 || std::strcmp(a, "--inifile") == 0) {
      if (i + 1 >= argc) {
        std::printf(MSG_NO_INIFILE, a);
        return exit_with(o, 1);
      }
      // The file name goes into the caller's settings, not the returned options; inifile_given
      // records that it was asked for explicitly.
      s.inifile = argv[++i];
      o.inifile_given = true;
    } else if (std::strcmp(a, "--tune") == 0) {
      o.tune = true;
    } else if (std::strcmp(a, "--write") == 0) {
      o.tune_write = true;
    } else if (std::strcmp(a, "--seconds") == 0) {
      // The order matters: the index is tested before argv is read, and the range after the number
      // has been stored.
      if (i + 1 >= argc || !parse_int32(argv[i + 1], &o.tune_seconds) || o.tune_seconds < TUNE_SECONDS_MIN ||
          o.tune_seconds > TUNE_SECONDS_MAX) {
        std::printf(MSG_BAD_SECONDS, TUNE_SECONDS_MIN, TUNE_SECONDS_MAX);
        return exit_with(o, 1);
      }
      i++;
      seconds_given = true;
    } else if (std::strcmp(a, "--perftest") == 0) {
      // The round count is optional, but a value given must be one.
      if (i + 1 < argc && !parse_int32(argv[i + 1], &o.perftest_n)) {
        std::printf("%s", MSG_PERFTEST_BAD);
        return exit_with(o, 1);
      }
      o.action = CMDLINE_PERFTEST;
      return o;
    } else if (std::strcmp(a, "--timertest") == 0) {
      o.action = CMDLINE_TIMERTEST;
      return o;
    } else if (std::strcmp(a, "--sleeptest") == 0) {
      o.action = CMDLINE_SLEEPTEST;
      return o;
    } else if (std::strcmp(a, "--CLtest") == 0) {
      o.action = CMDLINE_CLTEST;
      return o;
    } else {
      std::fprintf(stderr, MSG_UNKNOWN, a);
      return exit_with(o, 1);
    }
  }
  // Checked after the loop so that --write and --seconds may stand before --tune. seconds_given is
  // needed because "--seconds 180" leaves the same value as the default. When both are present,
  // the message names --write.
  if (!o.tune && (o.tune_write || seconds_given)) {
    std::printf(MSG_NEEDS_TUNE, o.tune_write ? "--write" : "--seconds");
    return exit_with(o, 1);
  }
  return o;
}

cmdline_options parse_command_line(int argc, const char* const* argv, settings& s, run_control& ctl) {
  // The lambda captures nothing, which lets it convert to the plain function pointer
  // assignment_check. It packs the four values into an assignment for valid_assignment.
  return parse_command_line(argc, argv, s, ctl, [](const number_form& form, uint64_t exp, int32_t lo, int32_t hi) {
    assignment a;
    a.form = &form;
    a.exponent = exp;
    a.bit_min = lo;
    a.bit_max = hi;
    return valid_assignment(a);
  });
}
