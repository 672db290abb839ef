// The known-factor tables of data/ as rows of text columns, for the tests of
// find_wide_factors' check modes: read, damage, write back, check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace testutil {

using table = std::vector<std::vector<std::string>>;

constexpr const char* FACTOR_TABLE_HEADER = "row\tp\tb\tk\tf\tkind";

// The rows of the table at path without its header; numbered tables lose
// their row number too (table_text writes it afresh).
inline table read_table(const char* path, bool numbered) {
  std::istringstream in(read_file(path));
  std::string line;
  std::getline(in, line);
  table rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
    if (numbered) cols.erase(cols.begin());
    rows.push_back(cols);
  }
  return rows;
}

// The rows as a table file under header, numbered from 0 when asked.
inline std::string table_text(const table& rows, const char* header, bool numbered) {
  std::string s = std::string(header) + "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string line = numbered ? std::to_string(i) : "";
    for (const std::string& c : rows[i]) line += (line.empty() && !numbered ? "" : "\t") + c;
    s += line + "\n";
  }
  return s;
}

// find_wide_factors with the options of mode on text written into dir.
inline run_result run_table_check(const temp_dir& dir, const std::string& text, const std::string& mode) {
  write_file(dir.file("t.tsv"), text);
  return run_program(dir.path(), std::string(FIND_WIDE_FACTORS_BIN) + " " + mode + " t.tsv");
}

inline unsigned __int128 parse128(const std::string& s) {
  unsigned __int128 v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

inline std::string text128(unsigned __int128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// The first row for which pred holds (a test failure when none does).
inline size_t first_row(const table& rows, const std::function<bool(const std::vector<std::string>&)>& pred) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (pred(rows[i])) return i;
  ADD_FAILURE() << "no row of the wanted kind";
  return 0;
}

}  // namespace testutil
