/*
 * Hands a JSON lines file to a Python script and rebuilds objects from the flat text it prints.
 * Each output line is a member path, a tab and a value, and "--" closes an object. A failing
 * script yields an error and no objects.
 */
#include "support/json_check.hpp"

#include <sstream>

#include "support/test_util.hpp"

namespace testutil {

bool json_object::has(const std::string& path) const {
  for (const auto& m : members)
    if (m.first == path) return true;
  return false;
}

std::string json_object::operator[](const std::string& path) const {
  // With a repeated path the first member wins.
  for (const auto& m : members)
    if (m.first == path) return m.second;
  return "<missing>";
}

std::vector<std::string> json_object::paths() const {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.first);
  return out;
}

json_lines parse_json_lines(const std::string& path) {
  json_lines result;
  const run_result r =
      run_program(".", std::string("python3 '") + KORVIX_SOURCE_DIR + "/tests/support/json_lines.py' '" + path + "'");
  if (r.exit_code != 0) {
    result.error = "parser exit " + std::to_string(r.exit_code) + ": " + r.err;
    return result;
  }
  std::istringstream in(r.out);
  json_object current;
  for (std::string line; std::getline(in, line);) {
    // An object is stored only at its "--", and current is then emptied for the next one.
    if (line == "--") {
      result.objects.push_back(current);
      current = json_object();
      continue;
    }
    const size_t tab = line.find('\t');
    // Splits at the first tab, so later tabs stay in the value; without a tab the value is empty.
    current.members.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return result;
}

std::string json_quoted(const std::string& decoded) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for control characters and pass through
  // unchanged.
  for (unsigned char c : decoded) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace testutil
