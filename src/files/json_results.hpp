// Machine-readable result lines: one JSON object per finished range, for
// result servers that take JSON rather than the text records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/range.hpp"

// Wide enough for any k or factor the kernels can reach (below 2^96).
using uint128 = unsigned __int128;

struct json_result {
  time_t when;
  uint64_t exponent;
  std::string worktype = "TF";  // the number form's
  std::string number_form;      // "numberform" after the exponent; empty: left out (2^p - 1)
  int32_t bit_lo, bit_hi;
  uint128 begin_k, end_k;
  bool range_complete;
  int factor_count;                  // status "F" when above 0
  std::vector<std::string> factors;  // decimal texts in the order found
  std::string version, kernel;
  std::string user, computer, aid;  // empty: member left out; aid "N/A" too
  std::string os, architecture;
};

// The members a range gives: its number (exponent, worktype, "numberform"),
// bit levels, k range, kernel label and identifier; the rest is left as made.
json_result json_result_of(const range& r);

// The object text, without a line end.
std::string json_result_line(const json_result& r);

// Appends text as a JSON string (quotes included). Control characters become
// \u00XX escapes and bytes that do not form UTF-8 become U+FFFD, one per
// broken sequence, so any input gives a valid string on a single line.
void json_append_string(std::string& out, const char* text, size_t len);

std::string decimal_text(uint128 v);
// "YYYY-MM-DD HH:MM:SS" in UTC.
std::string utc_timestamp(time_t t);
// System name and machine as uname() reports them ("unknown" when it cannot).
void system_names(std::string* os, std::string* architecture);
