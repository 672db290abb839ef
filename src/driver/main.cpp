// Entry point (start-up sequence and main loop come here).
#include <cstdio>

#include "driver/run_state.hpp"

int main() {
  std::printf("%s (%dbit build)\n\n", KORVIX_VERSION, static_cast<int>(sizeof(void*) * 8));
  return 0;
}
