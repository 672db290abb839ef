// Per-assignment driver (the kernel labels are in opencl/kernels.hpp).
#pragma once
#include <cstdint>
#include <string>

#include "common/number_form.hpp"
#include "common/outcome.hpp"
#include "common/run_state.hpp"
#include "engine/k_bounds.hpp"
#include "opencl/kernels.hpp"

// What came of a driver call, and beside it (outcome::done) its value: the
// factors found, or for a self-test call the probe's verdict.
struct tf_result {
  outcome status = outcome::done;
  int value = 0;
};

// Factors stage (its number, bit range and identifier; the k range is
// computed here) and writes its records as flags say. A self-test call
// (flags.probe set) works the one class st_class around st_k. Besides
// outcome::done: outcome::failed (reported), outcome::interrupted (nothing of
// the class in flight kept), outcome::device_fault (the device computes wrong
// residues: no record, the work stays) or outcome::no_kernel (nothing run or
// written).
tf_result tf(run_state& rs, const assignment& stage, const run_flags& flags, int32_t st_class, uint64_t st_k,
             int32_t kernel);
// Non-zero when class c of the number of form and exponent exp (k = k_min +
// c, k_min a multiple of 4620) can hold factors.
int class_is_live(const number_form& form, uint64_t exp, uint64_t k);

// Duration text of the time report ("1d  2h  3m  4.005s" style).
std::string tf_duration_text(uint64_t ms);

// What a self-test call of tf needs from the self-test (run_flags::probe):
// the k range to search around the known factor's k, and the verdict on the
// factors the class reported (tf's result).
class tf_selftest_probe {
 public:
  virtual ~tf_selftest_probe() = default;
  virtual void window(uint64_t st_k, uint64_t* k_min, uint64_t* k_max) const = 0;
  virtual int verdict(const run_state& rs, uint64_t exp, uint64_t k, int32_t kernel, uint32_t reported) const = 0;
};
