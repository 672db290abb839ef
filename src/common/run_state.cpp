// The run-time state shared by every module.
#include "common/run_state.hpp"

#include <cstring>

int progress_field_index(char letter) {
  const char* p = std::strchr(PROGRESS_LETTER_ORDER, letter);
  if (letter == '\0' || p == nullptr) return -1;
  return static_cast<int>(p - PROGRESS_LETTER_ORDER);
}
