// Settings reader on an arbitrary settings file.
#include <cstring>
#include <memory>

#include "config/settings.hpp"
#include "fuzz_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_temp_dir();
  fuzz_write("korvix.ini", data, size);
  auto rs = std::make_unique<run_state>();
  rs->inifile = "korvix.ini";
  read_settings(*rs);
  // Text fields stay terminated inside their buffers.
  fuzz_check(memchr(rs->workfile, 0, sizeof rs->workfile) != nullptr, "workfile terminated");
  fuzz_check(memchr(rs->resultsfile, 0, sizeof rs->resultsfile) != nullptr, "resultsfile terminated");
  fuzz_check(memchr(rs->jsonresultsfile, 0, sizeof rs->jsonresultsfile) != nullptr, "jsonresultsfile terminated");
  fuzz_check(memchr(rs->v5userid, 0, sizeof rs->v5userid) != nullptr, "v5userid terminated");
  fuzz_check(memchr(rs->computerid, 0, sizeof rs->computerid) != nullptr, "computerid terminated");
  fuzz_check(memchr(rs->progress_format, 0, sizeof rs->progress_format) != nullptr, "format terminated");
  fuzz_check(memchr(rs->progress_header, 0, sizeof rs->progress_header) != nullptr, "header terminated");
  return 0;
}
