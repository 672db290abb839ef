/*
 * Runs the korvix binary in a child process, sends it a signal when its output reaches a chosen
 * point, and collects exit code and output. One way polls an output file under a time limit; the
 * other reads a pipe as lines arrive and has no limit. Both reap the child and report -1 when it
 * did not exit normally.
 */
#include "support/interrupted_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace testutil {

namespace {

double now_s() {
  // A monotonic clock keeps the deadlines right when the system time is changed.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

interrupted_result run_korvix_interrupted(const std::string& dir, const std::vector<std::string>& args,
                                          const std::string& marker, int signum, int timeout_s) {
  temp_dir io;
  const std::string out = io.file("out"), err = io.file("err");

  // The pointers lead into bin and copy, which must stay alive and unchanged until execv; args is
  // const, so its strings are copied.
  std::vector<char*> argv;
  std::string bin = KORVIX_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Failures in the child leave by _exit, which skips the exit handlers and stdio buffers
    // inherited from the parent.
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || fo < 0 || fe < 0) _exit(127);
    dup2(in, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }

  interrupted_result r{};
  const double deadline = now_s() + timeout_s;
  int status = 0;
  bool ended = false;
  while (now_s() < deadline) {
    // Checked before the output: a program that has already ended is not signalled, and
    // marker_seen stays false even if the marker was printed.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (read_file(out).find(marker) != std::string::npos) {
      r.marker_seen = true;
      kill(pid, signum);
      break;
    }
    sleep_ms(20);
  }
  // The wait for the end gets a fresh timeout_s, so a whole call can last about twice that before
  // SIGKILL.
  const double end_deadline = now_s() + timeout_s;
  while (!ended) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (now_s() > end_deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    sleep_ms(20);
  }
  r.run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.run.out = read_file(out);
  r.run.err = read_file(err);
  return r;
}

run_result run_korvix_signal_at_line(const std::string& dir, const std::string& args,
                                     const std::function<bool(const std::string&)>& at_line, int signum) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return {-2, "", "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    // exec replaces the shell, so pid is korvix itself and the signal does not stop at sh.
    const std::string cmd = std::string("exec '") + KORVIX_BIN + "' " + args;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held this write end open, read would never report end of file.
  close(out_pipe[1]);
  run_result r{-1, "", ""};
  bool sent = false;
  std::string pending;
  char buf[4096];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) {
    r.out.append(buf, static_cast<size_t>(n));
    // Reading goes on after the signal so that the child cannot block on a full pipe and r.out is
    // complete.
    if (sent) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // Only whole lines are tested; an unfinished tail waits in pending, so "cl" and then "s 2\n"
    // arrive as "cls 2".
    while (!sent && (nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (at_line(line)) {
        kill(pid, signum);
        sent = true;
      }
    }
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace testutil
