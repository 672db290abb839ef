// Per-class checkpoints of a running bit range.
#include "files/checkpoint.hpp"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "common/run_state.hpp"
#include "files/file_io.hpp"
#include "files/lock_file.hpp"

namespace {

const char* const msg_cannot_create = "WARNING, could not create checkpoint file \"%s\"\n";
const char* const msg_cannot_write = "WARNING, could not write checkpoint file \"%s\", %u chars written.\n";
const char* const msg_not_found = "No checkpoint file \"%s\" found.\n";
const char* const msg_mismatch = "Cannot use checkpoint file \"%s\": Content \"%s\" does not match expected \"%s\".\n";
const char* const msg_bad_content = "Cannot use checkpoint file \"%s\": Bad content \"%s\".\n";
const char* const msg_renamed = "Renamed \"%s\" to \"%s\", trying to load it.\n";

// The form's tag, then the exponent: "66362159 ..." for 2^p - 1, "W1000003 ..." for (2^p + 1)/3.
const char* const checked_format = "%s%" PRIu64 " %d %d %d %s: %d %d";

// Room for the first line and a line of every class.
constexpr size_t CHECKPOINT_READ_LIMIT = 100 + 6 * NUM_CLASSES + 32;

// The three names of one number's checkpoint: the file to resume from, its predecessor, and the
// one being written. The longest suffix, ".ckp.write", takes 10 characters, which leaves 37 for
// the number's name; snprintf cuts a longer one.
struct checkpoint_names {
  char current[48], backup[48], write[48];
  checkpoint_names(const number_form& form, uint64_t exp) {
    const std::string name = number_name(form, exp);
    snprintf(current, sizeof current, "%s.ckp", name.c_str());
    snprintf(backup, sizeof backup, "%s.ckp.bu", name.c_str());
    snprintf(write, sizeof write, "%s.ckp.write", name.c_str());
  }
};

// Reads a signed decimal as "%d" does; false when there is none or it does not fit.
bool read_int(const char*& p, int32_t* value) {
  char* end;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left from earlier
  // would reject a good number.
  errno = 0;
  long v = strtol(p, &end, 10);
  // Where long has 64 bits, strtol accepts 3000000000, which the cast would change, so the range
  // is tested first. On failure both *value and p stay as they were.
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  p = end;
  return true;
}

const char* const finished_tag = "finished";

// The second line's classes (after the first line break of content) into
// *beyond: true when there is no "finished" line, or when it is "finished c
// ... CRC" with classes ascending above last_class and a matching checksum.
bool read_finished_line(const char* content, int32_t last_class, std::vector<int32_t>* beyond) {
  beyond->clear();
  const char* nl = strchr(content, '\n');
  if (nl == nullptr) return true;
  const char* line = nl + 1;
  if (*line == '\0') return true;
  // anything else after the first line is ignored, as it always was
  if (strncmp(line, finished_tag, strlen(finished_tag)) != 0) return true;
  const char* end = line + strcspn(line, "\r\n");
  // the checksum is the last word of the line
  const char* last_space = nullptr;
  for (const char* p = line; p < end; p++)
    if (*p == ' ') last_space = p;
  if (last_space == nullptr || end - last_space != 9) return false;
  char crc_text[9];
  snprintf(crc_text, sizeof crc_text, "%08X", checkpoint_checksum(line, static_cast<size_t>(last_space - line)));
  if (strncmp(last_space + 1, crc_text, 8) != 0) return false;
  const char* p = line + strlen(finished_tag);
  int32_t previous = last_class;
  while (p < last_space) {
    int32_t c = 0;
    if (*p != ' ' || !read_int(++p, &c) || p > last_space) return false;
    if (c <= previous || c >= NUM_CLASSES) return false;
    beyond->push_back(c);
    previous = c;
  }
  return !beyond->empty();
}

// One look at M<exp>.ckp: 1 valid, 0 missing, -1 present but unusable.
int try_read(const checkpoint_names& names, const range& r, int32_t* cur_class, int32_t* num_factors,
             std::vector<int32_t>* beyond) {
  const number_form& form = *r.form;
  const uint64_t exp = r.exponent;
  const int32_t bit_min = r.bit_min, bit_max = r.bit_max;
  FILE* f = io_fopen(names.current, "r");
  if (f == nullptr) {
    io_report_unless_missing(IO_OPEN, names.current);
    printf(msg_not_found, names.current);
    return 0;
  }
  // The first line is judged by its first 99 bytes as ever; the line of
  // finished classes beyond the prefix may hold every class.
  std::string whole(CHECKPOINT_READ_LIMIT, '\0');
  size_t whole_n = fread(&whole[0], 1, whole.size() - 1, f);
  whole.resize(whole_n);
  fclose(f);  // read only: nothing to lose
  char content[100];
  size_t n = whole_n < 99 ? whole_n : 99;
  memcpy(content, whole.data(), n);
  content[n] = '\0';
  // a NUL inside the file ends the text as the line reader would see it
  whole.resize(strlen(whole.c_str()));

  char prefix[64];
  snprintf(prefix, sizeof prefix, "%s%" PRIu64 " %d %d %d ", form.checkpoint_tag, exp, bit_min, bit_max, NUM_CLASSES);
  size_t prefix_len = strlen(prefix);
  if (strncmp(content, prefix, prefix_len) != 0) {
    printf(msg_mismatch, names.current, content, prefix);
    return -1;
  }

  bool valid = false;
  const char* version = content + prefix_len;
  const char* colon = strstr(version, ": ");
  int32_t last_class = -1, factors = -1;
  if (colon != nullptr) {
    char version_text[100];
    if (colon == version)
      snprintf(version_text, sizeof version_text, "%s", KORVIX_VERSION);
    else
      snprintf(version_text, sizeof version_text, "%.*s", static_cast<int>(colon - version), version);
    const char* p = colon + 1;
    if (read_int(p, &last_class)) read_int(p, &factors);
    char checked[256];
    snprintf(checked, sizeof checked, checked_format, form.checkpoint_tag, exp, bit_min, bit_max, NUM_CLASSES,
             version_text, last_class, factors);
    char rebuilt[300];
    snprintf(rebuilt, sizeof rebuilt, "%s %08X", checked, checkpoint_checksum(checked, strlen(checked)));
    valid = static_cast<uint32_t>(last_class) < static_cast<uint32_t>(NUM_CLASSES) && factors >= 0 &&
            strncmp(content, rebuilt, strlen(rebuilt)) == 0;
  }
  std::vector<int32_t> finished;
  if (valid && !read_finished_line(whole.c_str(), last_class, &finished)) valid = false;
  if (!valid) {
    printf(msg_bad_content, names.current, content);
    return -1;
  }
  if (beyond != nullptr) *beyond = finished;
  *cur_class = last_class;
  *num_factors = factors;
  return 1;
}

}  // namespace

// A CRC-32 taken from the highest bit down, starting at 0 and without a final inversion, so the
// usual reflected CRC-32 routines give other values. Empty text gives 0; the single byte 0x01
// gives 04C11DB7. Changing it makes existing checkpoints unusable.
uint32_t checkpoint_checksum(const char* text, size_t len) {
  uint32_t crc = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned byte = static_cast<unsigned char>(text[i]);
    for (int bit = 7; bit >= 0; bit--) {
      bool top = (crc >> 31) != 0;
      crc <<= 1;
      if (top != (((byte >> bit) & 1u) != 0)) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

void checkpoint_write(const range& r, int32_t cur_class, int32_t num_factors, const std::vector<int32_t>& beyond) {
  const number_form& form = *r.form;
  const uint64_t exp = r.exponent;
  const int32_t bit_min = r.bit_min, bit_max = r.bit_max;
  checkpoint_names names(form, exp);
  FILE* f = io_fopen(names.write, "w");
  if (f == nullptr) {
    io_report(IO_OPEN, names.write);
    printf(msg_cannot_create, names.write);
    return;
  }
  char checked[128];
  snprintf(checked, sizeof checked, checked_format, form.checkpoint_tag, exp, bit_min, bit_max, NUM_CLASSES,
           KORVIX_VERSION, cur_class, num_factors);
  char text[160];
  int written = snprintf(text, sizeof text, "%s %08X\n", checked, checkpoint_checksum(checked, strlen(checked)));
  bool ok = written > 0 && io_write(f, text, static_cast<size_t>(written));
  if (ok && !beyond.empty()) {
    std::string line = finished_tag;
    for (int32_t c : beyond) line += " " + std::to_string(c);
    char crc[16];
    snprintf(crc, sizeof crc, " %08X\n", checkpoint_checksum(line.data(), line.size()));
    line += crc;
    ok = io_write(f, line.data(), line.size());
  }
  if (!ok) {
    io_report(IO_WRITE, names.write);
    written = 0;
  }
  // On disk before it takes the place of the older checkpoint.
  if (ok && flush_and_sync(f, names.write) != 0) ok = false;
  if (io_fclose(f) != 0 && ok) {
    io_report(IO_CLOSE, names.write);
    ok = false;
  }
  if (!ok || written < 35) {
    printf(msg_cannot_write, names.write, static_cast<unsigned>(written));
    return;
  }
  // The older checkpoint becomes the backup by a second link, so that the
  // current name never goes missing: the last rename replaces it atomically.
  if (io_remove(names.backup) != 0) io_report_unless_missing(IO_REMOVE, names.backup);
  if (link(names.current, names.backup) != 0 && errno != ENOENT && io_rename(names.current, names.backup) != 0)
    io_report_unless_missing(IO_RENAME, names.current);
  if (io_rename(names.write, names.current) != 0) io_report(IO_RENAME, names.write);
}

int checkpoint_read(const range& r, int32_t* cur_class, int32_t* num_factors, std::vector<int32_t>* beyond) {
  checkpoint_names names(*r.form, r.exponent);
  for (int attempt = 0; attempt < 2; attempt++) {
    const int rc = try_read(names, r, cur_class, num_factors, beyond);
    if (rc >= 0) return rc;
    if (io_remove(names.current) != 0) io_report_unless_missing(IO_REMOVE, names.current);
    if (attempt == 1) return 0;
    if (io_rename(names.backup, names.current) != 0) {
      io_report_unless_missing(IO_RENAME, names.backup);
      return 0;
    }
    printf(msg_renamed, names.backup, names.current);
  }
  return 0;
}

void checkpoint_delete(const number_form& form, uint64_t exp) {
  checkpoint_names names(form, exp);
  for (const char* name : {names.current, names.backup, names.write})
    if (io_remove(name) != 0) io_report_unless_missing(IO_REMOVE, name);
}

namespace {
const char* const msg_claim_in_use =
    "WARNING: another korvix (%s) is using the checkpoint of %s"
    " in this folder (\"%s\"); this range runs "
    "without checkpoints: it neither resumes from nor writes %s.ckp\n";
const char* const msg_claim_failed =
    "WARNING: cannot mark the checkpoint of %s as in use (\"%s\"); this range runs without checkpoints\n";
}  // namespace

// The suffix takes 14 of the 40 bytes of name_, leaving 25 characters for the number's name. When
// no claim is wanted, held() stays false without a message.
checkpoint_claim::checkpoint_claim(const number_form& form, uint64_t exp, bool wanted) {
  const std::string name = number_name(form, exp);
  snprintf(name_, sizeof name_, "%s.ckp.inuse.lck", name.c_str());
  if (!wanted) return;
  const int r = take_held_lock(name_);
  held_ = r == LOCK_TAKEN;
  if (r == LOCK_IN_USE) printf(msg_claim_in_use, describe_lock_owner(name_).c_str(), name.c_str(), name_, name.c_str());
  if (r == LOCK_FAILED) printf(msg_claim_failed, name.c_str(), name_);
}

checkpoint_claim::~checkpoint_claim() {
  // release_held_lock compares just the process id, so a claim that took nothing must not call it:
  // it could remove a lock that belongs to this same process.
  if (held_) release_held_lock(name_);
}
