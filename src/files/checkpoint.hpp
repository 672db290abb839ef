// Per-class checkpoints of a running bit range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/number_form.hpp"
#include "common/range.hpp"

uint32_t checkpoint_checksum(const char* text, size_t len);

// The checkpoint of a range (its number form, exponent and bit levels) is
// "<name>.ckp" ("M66362159.ckp", "W1000003.ckp"), its content begins with the
// form's tag and the exponent; a checkpoint of the other form never matches.
//
// cur_class is the end of the prefix of finished classes (every class up to it
// is done); classes finish out of order when several devices share a range,
// so the ones finished beyond it (ascending, each above cur_class) follow on
// a second line "finished <c> <c> ... <CRC>" with its own checksum, written
// only when there are any. Readers of the first line alone see a valid
// checkpoint of the prefix. num_factors counts the factors of every finished
// class, those beyond the prefix too.
void checkpoint_write(const range& r, int32_t cur_class, int32_t num_factors, const std::vector<int32_t>& beyond = {});
// A second line that is there but does not check out makes the checkpoint
// bad content (the factor count would not match the classes).
int checkpoint_read(const range& r, int32_t* cur_class, int32_t* num_factors, std::vector<int32_t>* beyond = nullptr);
// Removes <name>.ckp, .ckp.bu and .ckp.write, ignoring failures.
void checkpoint_delete(const number_form& form, uint64_t exp);

// The checkpoint of a number in use by this process: "<name>.ckp.inuse.lck"
// beside it, so that a second korvix in the folder (a -tf run beside a
// work-file run, or two -tf runs) never resumes from, overwrites or deletes
// the checkpoint of a range another live korvix works on. Without the claim
// (held() false, said on standard output) the range runs without checkpoints.
class checkpoint_claim {
 public:
  checkpoint_claim(const number_form& form, uint64_t exp, bool wanted);
  ~checkpoint_claim();
  checkpoint_claim(const checkpoint_claim&) = delete;
  checkpoint_claim& operator=(const checkpoint_claim&) = delete;
  bool held() const { return held_; }

 private:
  char name_[40];
  bool held_ = false;
};
