// JSON lines read back through Python's json module, an independent parser.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// One parsed object: its members flattened ("program.kernel"), in the order
// of the line, each value re-encoded by the parser as compact JSON (a string
// is "\"...\"", a number 60, an array ["1","2"]).
struct json_object {
  std::vector<std::pair<std::string, std::string>> members;
  bool has(const std::string& path) const;
  // The re-encoded value, or "<missing>".
  std::string operator[](const std::string& path) const;
  std::vector<std::string> paths() const;
};

struct json_lines {
  std::vector<json_object> objects;
  std::string error;  // empty when every line parsed as one object
};

json_lines parse_json_lines(const std::string& path);

// The JSON text Python writes for a decoded string: "\"" + escaped + "\"".
std::string json_quoted(const std::string& decoded);

}  // namespace testutil
