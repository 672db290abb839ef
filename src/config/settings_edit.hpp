// Rewriting chosen keys of a settings file in place: every other line, its
// comments and its line ends stay as they are.
#pragma once
#include <string>
#include <utility>
#include <vector>

using setting_values = std::vector<std::pair<std::string, std::string>>;

// text with every line "Key=..." of a key in values (the key in the first
// column, as the reader wants it) changed to "Key=<value>", its line end kept;
// a key that has no such line is appended, with the file's own line end.
std::string replace_setting_lines(const std::string& text, const setting_values& values);

// Writes replace_setting_lines over the file at path (a missing file counts
// as empty) through a temporary file in the same folder that is synced and
// renamed over it, so the file is never half written. false with *error set
// when a step fails; the file is then unchanged.
bool write_setting_lines(const std::string& path, const setting_values& values, std::string* error);

// The file's whole text; false when it cannot be read (a missing file too).
bool read_whole_file(const std::string& path, std::string* text);
