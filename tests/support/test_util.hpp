// Helpers shared by the tests: temporary folders, files, running the program.
#pragma once
#include <string>

#include "common/range.hpp"

namespace testutil {

// A fresh folder under /tmp, removed with its content on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class scoped_cwd {
 public:
  explicit scoped_cwd(const std::string& dir);
  ~scoped_cwd();
  scoped_cwd(const scoped_cwd&) = delete;
  scoped_cwd& operator=(const scoped_cwd&) = delete;

 private:
  std::string old_;
};

void write_file(const std::string& path, const std::string& content);
// How often piece occurs in text (overlapping occurrences count).
int count_of(const std::string& text, const std::string& piece);
// This machine's host name, as korvix writes it into its lock files.
std::string host_name();
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

struct run_result {
  int exit_code;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program) in dir with stdin from /dev/null,
// stdout and stderr captured separately.
run_result run_program(const std::string& dir, const std::string& args_line_for_shell);

// Runs the korvix binary with the given arguments in dir (it builds its
// built-in kernel source unless dir holds a kernel file).
run_result run_korvix(const std::string& dir, const std::string& args);

// Captures stdout/stderr of code run in this process.
class capture_output {
 public:
  capture_output();
  ~capture_output();
  std::string out();  // stops capturing on first call and returns stdout text
  std::string err();

 private:
  void finish();
  int saved_out_ = -1, saved_err_ = -1;
  std::string out_path_, err_path_, out_, err_;
  bool done_ = false;
};

}  // namespace testutil

// The range of the form's number over bit_min..bit_max, as the checkpoint and
// record functions take it (k range 0, kernel label as given).
inline range test_range(const number_form& form, uint64_t p, int32_t bit_min, int32_t bit_max, const char* label = "") {
  range r;
  r.form = &form;
  r.exponent = p;
  r.bit_min = bit_min;
  r.bit_max = bit_max;
  r.label = label;
  return r;
}
