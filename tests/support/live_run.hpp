// Runs the korvix binary with its output on a pipe, so that a test can
// follow the output and send signals while the program runs.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace testutil {

inline bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// Checks that the texts appear in out in this order.
inline void expect_in_order(const std::string& out, const std::vector<std::string>& texts) {
  size_t pos = 0;
  for (const std::string& t : texts) {
    size_t at = out.find(t, pos);
    ASSERT_NE(at, std::string::npos) << "missing (in order): \"" << t << "\"\n" << out;
    pos = at + t.size();
  }
}

// The binary run with its stdout on a pipe, to send it signals while it runs.
class live_run {
 public:
  live_run(const std::string& dir, const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(127);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KORVIX_BIN));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KORVIX_BIN, argv.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~live_run() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until text appears (true) or the output ends or time runs out.
  bool wait_for(const std::string& text, int seconds = 240) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!has(out_, text)) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !read_some(left)) return false;
    }
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }
  // Ends the reading side, as a pager or `tee` does when it quits: the
  // program's next write meets a broken pipe.
  void close_output() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads the rest and returns the exit code (-1 for a signal death).
  int finish() {
    while (read_some(240000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& out() const { return out_; }

 private:
  bool read_some(int ms) {
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

}  // namespace testutil
