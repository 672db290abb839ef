#include "config/settings.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/gpu_types.hpp"
#include "engine/progress.hpp"

namespace {

// Pieces of a line as one read delivers them: numeric keys go through a
// 100-byte buffer, string keys through 512 bytes.
constexpr int NUMERIC_LINE_BUFFER = 100;
constexpr int STRING_LINE_BUFFER = 512;

// Reads the next piece of at most size-1 characters, with the line feed
// included when it fits. A carriage return right before a line feed is part
// of the line end and is dropped, as text mode does. Returns the piece length
// (NUL bytes count as characters), 0 at the end of the file.
int read_piece(FILE* f, char* buf, int size) {
  int n = 0;
  while (n < size - 1) {
    int c = std::getc(f);
    if (c == EOF) break;
    if (c == '\r') {
      int next = std::getc(f);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        std::ungetc(next, f);
      }
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n;
}

// The value text of a piece that holds "key=", else null. The piece is taken
// up to its first NUL byte, like a C string.
const char* value_of(const char* piece, const char* key) {
  size_t len = std::strlen(key);
  if (std::strncmp(piece, key, len) != 0 || piece[len] != '=') return nullptr;
  return piece + len + 1;
}

// Leading white space, an optional sign, then at least one digit.
bool has_number(const char* v) {
  while (std::isspace(static_cast<unsigned char>(*v))) v++;
  if (*v == '+' || *v == '-') v++;
  return std::isdigit(static_cast<unsigned char>(*v)) != 0;
}

// Calls found(value) for each matching piece until it returns true.
template <typename F>
int scan_file(const char* file, const char* key, int buffer_size, F found) {
  FILE* f = std::fopen(file, "r");
  if (f == nullptr) return 1;
  char buf[STRING_LINE_BUFFER];
  int result = 1;
  while (read_piece(f, buf, buffer_size) > 0) {
    const char* v = value_of(buf, key);
    if (v != nullptr && found(v)) {
      result = 0;
      break;
    }
  }
  std::fclose(f);
  return result;
}

}  // namespace

int read_int_setting(const char* file, const char* key, int* value) {
  return scan_file(file, key, NUMERIC_LINE_BUFFER, [value](const char* v) {
    if (!has_number(v)) return false;
    errno = 0;
    long long n = std::strtoll(v, nullptr, 10);
    // Out-of-range digits saturate; the range checks of the caller take over.
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    *value = static_cast<int>(n);
    return true;
  });
}

int read_uint64_setting(const char* file, uint64_t* value) {
  return scan_file(file, "SieveCPUMask", NUMERIC_LINE_BUFFER, [value](const char* v) {
    if (!has_number(v)) return false;
    *value = static_cast<uint64_t>(std::strtoull(v, nullptr, 10));
    return true;
  });
}

int read_string_setting(const char* file, const char* key, char* dest, int limit) {
  return scan_file(file, key, STRING_LINE_BUFFER, [dest, limit](const char* v) {
    size_t len = std::strcspn(v, "\n");
    if (len == 0) {
      if (limit > 0) dest[0] = '\0';
      return false;
    }
    if (limit <= 0) return true;
    if (len > static_cast<size_t>(limit - 1)) len = static_cast<size_t>(limit - 1);
    std::memcpy(dest, v, len);
    dest[len] = '\0';
    return true;
  });
}

namespace {

const char* const MSG_HEAD = "\nRuntime options\n";
const char* const MSG_INIFILE = "  Inifile                   %s\n";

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
const char* const MSG_CP_MISSING = "WARNING: Cannot read Checkpoints from inifile, enabled by default\n";
const char* const MSG_CP_BAD = "WARNING: Checkpoints must be 0 (disabled) or greater, enabled by default\n";
const char* const MSG_CP_OFF = "  Checkpoints               disabled\n";
const char* const MSG_CP_ON = "  Checkpoints               enabled\n";
const char* const MSG_CP_EVERY = "  Checkpoints               every %d classes\n";
const char* const MSG_CPD_MISSING = "WARNING: Cannot read CheckpointDelay from inifile, set to 300s by default\n";
const char* const MSG_CPD_MAX = "WARNING: Maximum value for CheckpointDelay is 3600s\n";
const char* const MSG_CPD_MIN = "WARNING: Minimum value for CheckpointDelay is 0s\n";
const char* const MSG_CPD = "  CheckpointDelay           %ds\n";
const char* const MSG_CPD_IGNORED = "  CheckpointDelay           ignored as Checkpoints > 1\n";
const char* const MSG_ST_MISSING = "WARNING: Cannot read Stages from inifile, enabled by default\n";
const char* const MSG_ST_BAD = "WARNING: Stages must be 0 or 1, enabled by default\n";
const char* const MSG_ST_OFF = "  Stages                    disabled\n";
const char* const MSG_ST_ON = "  Stages                    enabled\n";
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
const char* const MSG_VS_MISSING = "WARNING: Cannot read VectorSize from inifile, set to 4 by default\n";
const char* const MSG_VS_BAD = "WARNING: VectorSize must be one of 1, 2, 4, or 8, set to 4 by default\n";
const char* const MSG_VS = "  VectorSize                %d\n";
const char* const MSG_GT_MISSING = "WARNING: Cannot read GPUType from inifile, using default (AUTO)\n";
const char* const MSG_GT_BAD = "WARNING: Unknown setting \"%s\" for GPUType, using default (AUTO)\n";
const char* const MSG_GT = "  GPUType                   %s\n";
const char* const MSG_SOG_MISSING = "WARNING: Cannot read SieveOnGPU from inifile, set to 0 by default\n";
const char* const MSG_SOG_BAD = "WARNING: SieveOnGPU must be 0 or 1, set to 0 by default\n";
const char* const MSG_SOG[2] = {"  SieveOnGPU                no\n", "  SieveOnGPU                yes\n"};
const char* const MSG_SE_MISSING = "WARNING: Cannot read SmallExp from inifile, set to 0 by default\n";
const char* const MSG_SE_BAD = "WARNING: SmallExp must be 0 or 1, set to 0 by default\n";
const char* const MSG_SE[2] = {"  SmallExp                  no\n", "  SmallExp                  yes\n"};
const char* const MSG_MASK_MISSING = "WARNING: Cannot read SieveCPUMask from inifile, set to 0 by default\n";
const char* const MSG_MASK = "  SieveCPUMask              %lld\n";

constexpr int STRING_LIMIT = 50;
constexpr int LONG_STRING_LIMIT = 510;

// A 0/1 switch: missing or bad values become 0 with their warning (a null
// warning prints nothing).
int read_flag(const char* file, const char* key, const char* missing, const char* bad, const char* const report[2]) {
  int v = 0;
  if (read_int_setting(file, key, &v) != 0) {
    if (missing != nullptr) std::printf("%s", missing);
    v = 0;
  } else if (v != 0 && v != 1) {
    std::printf("%s", bad);
    v = 0;
  }
  std::printf("%s", report[v]);
  return v;
}

}  // namespace

int read_settings(run_state& rs) {
  const char* ini = rs.inifile;
  int v = 0;

  std::printf("%s", MSG_HEAD);
  std::printf(MSG_INIFILE, ini);

  if (read_int_setting(ini, "SievePrimesMin", &v) != 0) {
    std::printf(MSG_SPMIN_MISSING, 5000);
    v = 5000;
  } else if (v < 256 || v > 999999) {
    std::printf(MSG_SPMIN_BAD, 256, 1000000, 5000);
    v = 5000;
  }
  std::printf(MSG_SPMIN, v);
  rs.sieve_primes_min = static_cast<uint32_t>(v);

  if (read_int_setting(ini, "SievePrimesMax", &v) != 0) {
    std::printf(MSG_SPMAX_MISSING, 1000000);
    v = 1000000;
  } else if (v < static_cast<int>(rs.sieve_primes_min) || v > 1000000) {
    std::printf(MSG_SPMAX_BAD, static_cast<int>(rs.sieve_primes_min), 1000000, 200000);
    v = 200000;
  }
  std::printf(MSG_SPMAX, v);
  rs.sieve_primes_max = static_cast<uint32_t>(v);

  if (read_int_setting(ini, "SievePrimes", &v) != 0) {
    std::printf(MSG_SP_MISSING, 25000);
    v = 25000;
  } else if (static_cast<uint32_t>(v) > rs.sieve_primes_max) {
    std::printf(MSG_SP_MAX, v, static_cast<int>(rs.sieve_primes_max));
    v = static_cast<int>(rs.sieve_primes_max);
  } else if (static_cast<uint32_t>(v) < rs.sieve_primes_min) {
    std::printf(MSG_SP_MIN, v, static_cast<int>(rs.sieve_primes_min));
    v = static_cast<int>(rs.sieve_primes_min);
  }
  std::printf(MSG_SP, v);
  rs.sieve_primes = static_cast<uint32_t>(v);

  if (read_int_setting(ini, "SievePrimesAdjust", &v) != 0) {
    std::printf("%s", MSG_SPADJ_MISSING);
    v = 0;
  } else if (v != 0 && v != 1) {
    std::printf("%s", MSG_SPADJ_BAD);
    v = 0;
  }
  std::printf(MSG_SPADJ, v);
  rs.sieve_primes_adjust = v;
  // Without tuning the sieve never needs more primes than it starts with.
  if (rs.sieve_primes_adjust == 0) rs.sieve_primes_max = rs.sieve_primes;

  if (read_int_setting(ini, "NumStreams", &v) != 0) {
    std::printf(MSG_NS_MISSING, 3);
    v = 3;
  } else if (v > MAX_STREAMS) {
    std::printf(MSG_NS_MAX, v, MAX_STREAMS);
    v = MAX_STREAMS;
  } else if (v < 1) {
    std::printf(MSG_NS_MIN, v, 1);
    v = 1;
  }
  std::printf(MSG_NS, v);
  rs.num_streams = v;

  if (read_int_setting(ini, "GridSize", &v) != 0) {
    std::printf("%s", MSG_GS_MISSING);
    v = 3;
  } else if (v > 4) {
    std::printf(MSG_GS_MAX, v);
    v = 4;
  } else if (v < 0) {
    std::printf(MSG_GS_MIN, v);
    v = 0;
  }
  std::printf(MSG_GS, v);
  rs.threads_per_grid_max = 131072u << v;

  if (read_string_setting(ini, "WorkFile", rs.workfile, STRING_LIMIT) != 0) {
    std::printf(MSG_WF_MISSING, "worktodo.txt");
    std::snprintf(rs.workfile, sizeof rs.workfile, "%s", "worktodo.txt");
  }
  std::printf(MSG_WF, rs.workfile);

  if (read_string_setting(ini, "ResultsFile", rs.resultsfile, STRING_LIMIT) != 0) {
    std::printf("%s", MSG_RF_MISSING);
    std::snprintf(rs.resultsfile, sizeof rs.resultsfile, "%s", "results.txt");
  }
  std::printf(MSG_RF, rs.resultsfile);

  // A key with an empty value empties the name without finding a value: that
  // switches the JSON lines off, while a missing key leaves the default.
  std::snprintf(rs.jsonresultsfile, sizeof rs.jsonresultsfile, "%s", "results.json.txt");
  if (read_string_setting(ini, "JSONResultsFile", rs.jsonresultsfile, STRING_LIMIT) != 0 &&
      rs.jsonresultsfile[0] != '\0')
    std::printf("%s", MSG_JRF_MISSING);
  if (rs.jsonresultsfile[0] == '\0')
    std::printf("%s", MSG_JRF_OFF);
  else
    std::printf(MSG_JRF, rs.jsonresultsfile);

  if (read_int_setting(ini, "Checkpoints", &v) != 0) {
    std::printf("%s", MSG_CP_MISSING);
    v = 1;
  } else if (v < 0) {
    std::printf("%s", MSG_CP_BAD);
    v = 1;
  }
  if (v == 0)
    std::printf("%s", MSG_CP_OFF);
  else if (v == 1)
    std::printf("%s", MSG_CP_ON);
  else
    std::printf(MSG_CP_EVERY, v);
  rs.checkpoints = v;

  if (rs.checkpoints > 1) {
    rs.checkpoint_delay = 300;
    std::printf("%s", MSG_CPD_IGNORED);
  } else {
    if (read_int_setting(ini, "CheckpointDelay", &v) != 0) {
      std::printf("%s", MSG_CPD_MISSING);
      v = 300;
    } else if (v > 3600) {
      std::printf("%s", MSG_CPD_MAX);
      v = 3600;
    } else if (v < 0) {
      std::printf("%s", MSG_CPD_MIN);
      v = 0;
    }
    std::printf(MSG_CPD, v);
    rs.checkpoint_delay = v;
  }

  if (read_int_setting(ini, "Stages", &v) != 0) {
    std::printf("%s", MSG_ST_MISSING);
    v = 1;
  } else if (v != 0 && v != 1) {
    std::printf("%s", MSG_ST_BAD);
    v = 1;
  }
  std::printf("%s", v == 0 ? MSG_ST_OFF : MSG_ST_ON);
  rs.stages = v;

  if (read_int_setting(ini, "StopAfterFactor", &v) != 0) {
    std::printf("%s", MSG_SAF_MISSING);
    v = 1;
  } else if (v < 0 || v > 2) {
    std::printf("%s", MSG_SAF_BAD);
    v = 1;
  }
  std::printf("%s", MSG_SAF[v]);
  rs.stop_after_factor = v;

  if (read_int_setting(ini, "PrintMode", &v) != 0) {
    std::printf("%s", MSG_PM_MISSING);
    v = 0;
  } else if (v != 0 && v != 1) {
    std::printf("%s", MSG_PM_BAD);
    v = 0;
  }
  std::printf("%s", MSG_PM[v]);
  rs.print_mode = v;

  if (read_string_setting(ini, "V5UserID", rs.v5userid, STRING_LIMIT) != 0) {
    rs.v5userid[0] = '\0';
    std::printf("%s", MSG_UID_NONE);
  } else {
    std::printf(MSG_UID, rs.v5userid);
  }

  if (read_string_setting(ini, "ComputerID", rs.computerid, STRING_LIMIT) != 0) {
    rs.computerid[0] = '\0';
    std::printf("%s", MSG_CID_NONE);
  } else {
    std::printf(MSG_CID, rs.computerid);
  }

  if (read_string_setting(ini, "ProgressHeader", rs.progress_header, LONG_STRING_LIMIT) != 0)
    std::snprintf(rs.progress_header, sizeof rs.progress_header, "%s", DEFAULT_PROGRESS_HEADER);

  if (read_string_setting(ini, "PrintFormat", rs.progress_format, LONG_STRING_LIMIT) != 0)
    std::snprintf(rs.progress_format, sizeof rs.progress_format, "%s", DEFAULT_PROGRESS_FORMAT);
  parse_progress_format(rs);

  rs.allow_sleep = read_flag(ini, "AllowSleep", MSG_AS_MISSING, MSG_AS_BAD, MSG_AS);
  rs.time_stamp_in_results = read_flag(ini, "TimeStampInResults", nullptr, MSG_TS_BAD, MSG_TS);

  if (read_int_setting(ini, "VectorSize", &v) != 0) {
    std::printf("%s", MSG_VS_MISSING);
    v = 4;
  } else if (v != 1 && v != 2 && v != 4 && v != 8 && v != 16) {
    std::printf("%s", MSG_VS_BAD);
    v = 4;
  }
  std::printf(MSG_VS, v);
  rs.vector_size = v;

  char gpu_text[STRING_LIMIT + 1] = "";
  rs.gpu_type = GPU_AUTO;
  if (read_string_setting(ini, "GPUType", gpu_text, STRING_LIMIT) != 0) {
    std::printf("%s", MSG_GT_MISSING);
    std::snprintf(gpu_text, sizeof gpu_text, "%s", "AUTO");
  } else {
    int found = -1;
    // UNKNOWN (the last row) is a detection outcome, not a choice.
    for (int t = 0; t < GPU_UNKNOWN; t++)
      if (std::strcmp(gpu_text, gpu_types[t].name) == 0) found = t;
    if (found < 0) {
      std::printf(MSG_GT_BAD, gpu_text);
      std::snprintf(gpu_text, sizeof gpu_text, "%s", "AUTO");
    } else {
      rs.gpu_type = gpu_types[found].type;
    }
  }
  std::printf(MSG_GT, gpu_text);

  rs.sieve_on_gpu = read_flag(ini, "SieveOnGPU", MSG_SOG_MISSING, MSG_SOG_BAD, MSG_SOG);
  rs.small_exp = read_flag(ini, "SmallExp", MSG_SE_MISSING, MSG_SE_BAD, MSG_SE);

  uint64_t mask = 0;
  if (read_uint64_setting(ini, &mask) != 0) {
    std::printf("%s", MSG_MASK_MISSING);
    mask = 0;
  }
  std::printf(MSG_MASK, static_cast<long long>(mask));
  rs.sieve_cpu_mask = mask;

  return 0;
}
