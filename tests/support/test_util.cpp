/*
 * Helpers for tests that run a program through the shell or capture what the test process itself
 * prints. run_korvix hands the quoted binary path to run_program, which sends both output streams
 * to files in a temp_dir and reads them back before its destructor deletes them. capture_output
 * instead points descriptors 1 and 2 at files until finish restores them. It and scoped_cwd change
 * state of the whole process, so nested uses must end in reverse order.
 */
#include "support/test_util.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

namespace {
// Most runs of the binary follow the classes by their progress lines (and
// interrupt at one of them), so they get a line after every class; a test of
// the pacing itself clears the variable for its run.
const bool every_class_lines = setenv("KORVIX_PROGRESS_EVERY_CLASS", "1", 0) == 0;
}  // namespace

temp_dir::temp_dir() {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/korvix_test_XXXXXX";
  char* p = mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

temp_dir::~temp_dir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

scoped_cwd::scoped_cwd(const std::string& dir) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
  old_ = buf;
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
}

scoped_cwd::~scoped_cwd() {
  if (chdir(old_.c_str()) != 0) std::perror("chdir back");
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // An unreadable file gives the same result as an empty one.
  if (!f) return std::string();
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

run_result run_program(const std::string& dir, const std::string& args) {
  temp_dir io;
  std::string out = io.file("out"), err = io.file("err");
  // args is left unquoted for the shell to split, while dir must not contain a single quote. If cd
  // fails, nothing runs and both outputs read back empty.
  std::string cmd = "cd '" + dir + "' && " + args + " </dev/null >'" + out + "' 2>'" + err + "'";
  int status = std::system(cmd.c_str());
  run_result r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}

std::string host_name() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return host;
}

run_result run_korvix(const std::string& dir, const std::string& args) {
  return run_program(dir, std::string("'") + KORVIX_BIN + "' " + args);
}

capture_output::capture_output() {
  // Text still buffered from before the capture would otherwise land in the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  char t1[] = "/tmp/korvix_cap_XXXXXX";
  char t2[] = "/tmp/korvix_cap_XXXXXX";
  int fo = mkstemp(t1), fe = mkstemp(t2);
  out_path_ = t1;
  err_path_ = t2;
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  dup2(fo, 1);
  dup2(fe, 2);
  close(fo);
  close(fe);
}

void capture_output::finish() {
  // The accessors and the destructor all come here; a second pass would restore from descriptors
  // already closed.
  if (done_) return;
  done_ = true;
  // Flushed while 1 and 2 still point at the files, so buffered text is captured.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  out_ = read_file(out_path_);
  err_ = read_file(err_path_);
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

capture_output::~capture_output() {
  finish();
}
std::string capture_output::out() {
  finish();
  return out_;
}
std::string capture_output::err() {
  finish();
  return err_;
}

}  // namespace testutil
