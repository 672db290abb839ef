// Rewriting chosen keys of a settings file in place.
#include "config/settings_edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Changes "Key=value" lines in a settings text and puts the result on disk in one step.
// write_setting_lines loads the old text, has replace_setting_lines build the new one purely in
// memory, writes that to a temporary file and renames it over the target. A failure before the
// rename therefore costs only the temporary file.
bool line_sets(const std::string& text, size_t begin, const std::string& key) {
  // The '=' must follow the key directly, so key "Sieve" does not match the line "SieveSize=5".
  return text.compare(begin, key.size(), key) == 0 && begin + key.size() < text.size() &&
         text[begin + key.size()] == '=';
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.ini" gives ".", "/a.ini" gives "/" and "cfg/a.ini" gives "cfg".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string replace_setting_lines(const std::string& text, const setting_values& values) {
  // A file written on Windows keeps its carriage returns on the lines we add.
  const std::string line_end = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<bool> seen(values.size(), false);
  std::string out;
  out.reserve(text.size() + 64);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // In "A=1\r\nB=2" the first line has begin 0 and end 5; body_end then steps back to 3, so
    // bytes 3 and 4 are copied as its line end.
    end = end == std::string::npos ? text.size() : end + 1;
    // The line's end: "\n", "\r\n" or nothing on a last line without one.
    size_t body_end = end;
    if (body_end > begin && text[body_end - 1] == '\n') body_end--;
    if (body_end > begin && text[body_end - 1] == '\r') body_end--;
    bool replaced = false;
    // The search starts anew for each line, so a key that stands on several lines gets the new
    // value on all of them.
    for (size_t i = 0; i < values.size() && !replaced; i++) {
      if (!line_sets(text, begin, values[i].first)) continue;
      out += values[i].first + "=" + values[i].second;
      out.append(text, body_end, end - body_end);
      seen[i] = true;
      replaced = true;
    }
    if (!replaced) out.append(text, begin, end - begin);
    begin = end;
  }
  for (size_t i = 0; i < values.size(); i++) {
    if (seen[i]) continue;
    // A last line without an end is closed first, or the new key would be glued to its value.
    if (!out.empty() && out.back() != '\n') out += line_end;
    out += values[i].first + "=" + values[i].second + line_end;
    seen[i] = true;
  }
  return out;
}

bool read_whole_file(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  text->clear();
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
  // and it needs the file still open.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool write_setting_lines(const std::string& path, const setting_values& values, std::string* error) {
  std::string text;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !read_whole_file(path, &text)) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string updated = replace_setting_lines(text, values);
  // Beside the file, so that the rename stays on one file system.
  std::string tmp = folder_of(path) + "/.korvix_settings.XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  // mkstemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a temporary file in " + folder_of(path) + ": " + std::strerror(errno);
    return false;
  }
  tmp = name.data();
  // mkstemp makes the file private to its owner; the old permission bits are put back, without the
  // file type bits.
  const mode_t mode = exists ? (st.st_mode & 07777) : 0644;
  // The data is synced before the rename, so the name never points to unwritten content.
  bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, updated) && ::fsync(fd) == 0;
  int failure = ok ? 0 : errno;
  // close can report a late write error; an earlier failure keeps its own errno.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(failure);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}
