// Start-up write check of the run's files.
#include "files/write_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const MSG_CANNOT_WRITE = "ERROR: cannot write the %s \"%s\": %s; korvix stops before any work\n";

// The working folder's full name, for a message that names it.
std::string working_folder() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

}  // namespace

std::string file_write_problem(const char* path) {
  // Plain system calls, not the counted file seam: a check must not shift
  // the operations a test numbers.
  int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  if (errno != ENOENT) return std::strerror(errno);
  fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    unlink(path);
    return "";
  }
  if (errno != EEXIST) return std::strerror(errno);
  // A symbolic link to a missing file (O_EXCL refuses links): the run would
  // create its target, so try that one, and remove only what was made here.
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return "";  // someone else created it meanwhile
  fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  if (char* target = realpath(path, nullptr)) {
    unlink(target);
    std::free(target);
  }
  return "";
}

std::string folder_write_problem(const char* folder) {
  const std::string probe = std::string(folder) + "/.korvix-write-check." + std::to_string(getpid());
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return "";
}

bool check_write_access(const char* workfile, bool uses_workfile, const char* resultsfile, const char* jsonresultsfile,
                        bool checkpoints, const char* factorlistfile) {
  struct item {
    const char* what;
    std::string name;
    std::string problem;
  };
  item items[5];
  int n = 0;
  // The work file is rewritten through a temporary file in the working
  // folder, and the checkpoints are written there.
  if (uses_workfile || checkpoints) items[n++] = {"folder", working_folder(), folder_write_problem(".")};
  // A missing work file is no write problem: there is just no work.
  struct stat st;
  if (uses_workfile && stat(workfile, &st) == 0) items[n++] = {"work file", workfile, file_write_problem(workfile)};
  items[n++] = {"results file", resultsfile, file_write_problem(resultsfile)};
  if (jsonresultsfile[0] != '\0')
    items[n++] = {"JSON results file", jsonresultsfile, file_write_problem(jsonresultsfile)};
  if (factorlistfile[0] != '\0')
    items[n++] = {"Wagstaff factor file", factorlistfile, file_write_problem(factorlistfile)};
  for (int i = 0; i < n; i++) {
    if (items[i].problem.empty()) continue;
    std::fprintf(stderr, MSG_CANNOT_WRITE, items[i].what, items[i].name.c_str(), items[i].problem.c_str());
    return false;
  }
  return true;
}
