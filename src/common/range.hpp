// A range as the engine works it: an assignment's stage with the k range it
// searches and the kernel chosen for it.
#pragma once
#include <cstdint>

#include "common/number_form.hpp"

// The stage's number form, exponent, bit levels and identifier, with k_min
// (a multiple of the class count) and k_max as the range searches them and
// the kernel label chosen once for the whole range and its feed, whose name
// the progress lines and every record of the range show.
struct range : assignment {
  int32_t kernel = -1;
  bool device_fed = false;  // the device sieve feeds the candidates
  const char* label = "";

  range() = default;
  explicit range(const assignment& stage) : assignment(stage) {}

  uint64_t k_first() const { return static_cast<uint64_t>(k_min); }
  uint64_t k_last() const { return static_cast<uint64_t>(k_max); }
};
