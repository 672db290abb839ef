// Settings reader on an arbitrary settings file.
#include <cstring>
#include <memory>

#include "config/settings.hpp"
#include "fuzz_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  fuzz_write("korvix.ini", data, size);
  settings s;
  s.inifile = "korvix.ini";
  read_settings(s);
  auto rs = std::make_unique<run_state>();
  apply_settings(*rs, s);
  // A text value is the rest of one line: never a line feed inside.
  for (const std::string* t : {&s.workfile, &s.resultsfile, &s.jsonresultsfile, &s.v5userid, &s.computerid,
                               &s.progress_format, &s.progress_header})
    fuzz_check(t->find('\n') == std::string::npos, "text value within its line");
  fuzz_check(memchr(rs->progress_printf, 0, sizeof rs->progress_printf) != nullptr, "format terminated");
  return 0;
}
