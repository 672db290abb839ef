// PrintFormat parser: the settings' progress format rewritten for printf.
#include "config/progress_format.hpp"

#include <cstdio>
#include <cstring>

namespace {

const char MSG_TOO_MANY_PARAMS[] = "Warning: More than 20 parameters in output format - line truncated\n";

// The rewritten format must fit the 512-byte field with its terminator.
constexpr size_t FORMAT_CAP = sizeof(run_state::progress_printf) - 1;  // 511
constexpr size_t FORMAT_STOP = 510;

// Appends an ID so that it prints literally; never splits a doubled "%".
void append_literal(char* out, size_t& len, const char* text) {
  for (const char* c = text; *c != '\0'; c++) {
    const size_t need = (*c == '%') ? 2 : 1;
    if (len + need > FORMAT_CAP) return;
    out[len++] = *c;
    if (*c == '%') out[len++] = '%';
  }
}

}  // namespace

int parse_progress_format(run_state& rs) {
  for (int i = 0; i < PROGRESS_LETTERS; i++) {
    rs.progress_fields[i].position = 0;
    rs.progress_fields[i].letter = PROGRESS_LETTER_ORDER[i];
  }
  for (int i = 0; i < PROGRESS_PARAMS; i++) rs.progress_params[i] = nullptr;

  // The line is cut where the printf form would overflow its field.
  const char* in = rs.cfg->progress_format.c_str();
  rs.progress_printf[0] = '\0';
  if (in[0] == '\0') return 0;

  char out[sizeof rs.progress_printf];
  size_t len = 0;
  int n = 0;
  for (size_t i = 0; in[i] != '\0' && len < FORMAT_STOP; i++) {
    if (in[i] != '%') {
      out[len++] = in[i];
      continue;
    }
    const char next = in[i + 1];
    const int idx = progress_field_index(next);
    if (idx < 0) {
      // A lone percent sign prints literally; the next character is read as usual.
      out[len++] = '%';
      out[len++] = '%';
      continue;
    }
    i++;
    if (next == 'U' || next == 'H') {
      append_literal(out, len, (next == 'U' ? rs.cfg->v5userid : rs.cfg->computerid).c_str());
      continue;
    }
    if (n == PROGRESS_PARAMS) {
      std::fputs(MSG_TOO_MANY_PARAMS, stderr);
      break;
    }
    out[len++] = '%';
    out[len++] = 's';
    rs.progress_params[n] = rs.progress_fields[idx].text;
    n++;
    rs.progress_fields[idx].position = n;
  }
  out[len] = '\0';
  std::memcpy(rs.progress_printf, out, len + 1);
  return 0;
}
