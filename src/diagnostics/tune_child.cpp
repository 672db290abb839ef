// One measured run of a candidate setting for --tune.
#include "diagnostics/tune_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// How long a child may finish its class after SIGINT before it is killed:
// its results are thrown away, so there is nothing to wait for.
constexpr double LINGER_SECONDS = 0.3;

// User plus system CPU time of a process, read from its stat entry under /proc. Returns -1 when
// the entry cannot be read or parsed; run_tune_child rejects a measurement whose first or last
// stamp carries that value.
double cpu_seconds_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!read_whole_file(path, &text)) return -1;
  // The command name may hold spaces and parentheses: fields follow the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long long utime = 0, stime = 0;
  // The state letter, five signed and five unsigned fields are skipped before utime and stime.
  // Skipped fields do not count in the result, so 2 means both times were stored.
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return -1;
  // Both counts are in clock ticks: at 100 ticks a second, utime 230 and stime 20 give 2.5
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so that the file is closed even after a short write. It
  // also flushes the buffer, so a write error may show up only here.
  return std::fclose(f) == 0 && ok;
}

// The folder and the files the child wrote in it (no subfolders).
void remove_folder(const std::string& folder) {
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        ::unlink((folder + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(folder.c_str());
}

// One progress line as the parent saw it: when its bytes were read, the child's CPU total just
// after, and the number printed. Results are differences between the first and last stamps.
struct stamp {
  double wall;
  double cpu;
  int classes;
};

}  // namespace

double tune_clock() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each match overwrites the one before, so the latest wins: "Error: no device", a blank line, then
// "bye" gives "Error: no device"; without the first line it gives "bye".
std::string last_error_line(const std::string& output) {
  std::string last_error, last_line;
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) {
      last_line = line;
      if (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos ||
          line.find("error") != std::string::npos || line.find("failed") != std::string::npos)
        last_error = line;
    }
    begin = end + 1;
  }
  return last_error.empty() ? last_line : last_error;
}

tune_measure run_tune_child(const tune_child_job& job, const volatile sig_atomic_t* stop) {
  tune_measure m;
  // mkdir fails on a folder that already exists, and this return skips remove_folder, so files of
  // an earlier folder are neither mixed in nor deleted.
  if (::mkdir(job.folder.c_str(), 0700) != 0) {
    m.failure = "cannot create " + job.folder + ": " + std::strerror(errno);
    return m;
  }
  std::string kernels;
  if (!write_text(job.folder + "/korvix.ini", job.settings_text) ||
      (!job.kernel_file.empty() &&
       (!read_whole_file(job.kernel_file, &kernels) || !write_text(job.folder + "/korvix_Kernels.cl", kernels)))) {
    m.failure = "cannot prepare " + job.folder + ": " + std::strerror(errno);
    remove_folder(job.folder);
    return m;
  }

  int fds[2];
  // The close-on-exec flag drops both original pipe ends in the child at execv, while the copies
  // made by dup2 stay open as its stdout and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    m.failure = std::string("cannot create a pipe: ") + std::strerror(errno);
    remove_folder(job.folder);
    return m;
  }
  std::vector<std::string> args = {"korvix"};
  if (!job.device_arg.empty()) args.insert(args.end(), {"-d", job.device_arg});
  args.insert(args.end(),
              {"-tf", std::to_string(job.exponent), std::to_string(job.bit_min), std::to_string(job.bit_max)});
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not be changed from here until
  // execv.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  const double started = tune_clock();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    m.failure = std::string("cannot start a child: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    remove_folder(job.folder);
    return m;
  }
  if (pid == 0) {
    // A tune run killed outright takes its child with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would come. A
    // changed parent id reveals that.
    if (::getppid() != parent) _exit(127);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (::chdir(job.folder.c_str()) != 0) _exit(127);
    if (job.kernel_shape.empty())
      ::unsetenv("KORVIX_KERNEL_SHAPE");
    else
      ::setenv("KORVIX_KERNEL_SHAPE", job.kernel_shape.c_str(), 1);
    ::execv("/proc/self/exe", argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, whose pending output would otherwise be printed twice.
    _exit(127);
  }
  ::close(fds[1]);

  // output keeps the whole text for last_error_line; pending holds just the bytes not yet split
  // into lines.
  std::string output, pending;
  std::vector<stamp> stamps;
  bool ended = false;
  int status = 0;
  double window_end = 0;
  // Leaves on a stop request, at the deadline, when the window is over with a later class seen, or
  // when the output ends. Only the last sets ended, which decides below whether the child must be
  // stopped.
  for (;;) {
    if (*stop != 0) break;
    const double now = tune_clock();
    if (now >= job.deadline) break;
    const bool window_over = !stamps.empty() && now >= window_end;
    // A class longer than the window: wait for one more line, but not past the deadline.
    if (window_over && stamps.back().classes > stamps.front().classes) break;
    const double until = !stamps.empty() && !window_over ? window_end : job.deadline;
    struct pollfd p = {fds[0], POLLIN, 0};
    // The cast rounds down, so one millisecond is added: with 0.4 ms left the timeout would
    // otherwise be 0 and the loop would spin.
    const int r = ::poll(&p, 1, static_cast<int>((until - now) * 1000) + 1);
    if (r <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    // Taken once per read, so lines arriving in the same chunk share one wall time.
    const double wall = tune_clock();
    output.append(buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      int classes = 0;
      // Other output, including the "#tune" header, does not match and is passed over.
      if (std::sscanf(line.c_str(), "tune %d", &classes) != 1) continue;
      stamps.push_back({wall, cpu_seconds_of(pid), classes});
      if (stamps.size() == 1) {
        m.startup = wall - started;
        window_end = wall + job.window_seconds;
      }
    }
  }

  if (ended) {
    ::waitpid(pid, &status, 0);
  } else {
    // Stop the child: an interrupt first, so that it can release the device itself.
    ::kill(pid, SIGINT);
    const double give_up = tune_clock() + LINGER_SECONDS;
    // Polls about every 10 ms until LINGER_SECONDS is up. After SIGKILL the wait blocks, so the
    // child is reaped on either path and is gone before its folder is removed.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (tune_clock() >= give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  ::close(fds[0]);
  remove_folder(job.folder);

  if (*stop != 0) {
    m.failure = "interrupted";
    return m;
  }
  // Measured from the first class line (its class carries the start-up) to the last.
  // A child that ended by itself counts only when it finished the range.
  const bool clean_end = !ended || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (clean_end && stamps.size() >= 2 && stamps.back().classes > stamps.front().classes && stamps.front().cpu >= 0 &&
      stamps.back().cpu >= 0) {
    m.ok = true;
    m.classes = stamps.back().classes - stamps.front().classes;
    m.wall = stamps.back().wall - stamps.front().wall;
    m.cpu = stamps.back().cpu - stamps.front().cpu;
    return m;
  }
  if (ended) {
    char code[64];
    if (WIFEXITED(status))
      std::snprintf(code, sizeof code, "exit code %d", WEXITSTATUS(status));
    else
      std::snprintf(code, sizeof code, "signal %d", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const std::string why = last_error_line(output);
    m.failure = std::string("the run ended (") + code + ")" + (why.empty() ? "" : ": " + why);
  } else if (stamps.empty()) {
    m.failure = "no class finished before the time ran out";
  } else {
    m.failure = "no second class finished before the time ran out";
  }
  return m;
}
