// The start-up of a run state in tests.
#include "support/test_settings.hpp"

#include "config/settings.hpp"

namespace testutil {

settings& test_settings() {
  static settings s;
  return s;
}

settings& fresh_settings(run_state& rs) {
  settings& s = test_settings();
  s = settings{};
  rs.cfg = &s;
  return s;
}

settings& settings_from_file(run_state& rs, const char* path) {
  settings& s = fresh_settings(rs);
  s.inifile = path;
  read_settings(s);
  apply_settings(rs, s);
  return s;
}

}  // namespace testutil
