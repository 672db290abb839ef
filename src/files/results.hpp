// Records in the results file and factor decimal text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/number_form.hpp"
#include "common/outcome.hpp"
#include "common/range.hpp"
#include "common/run_state.hpp"
#include "files/lock_file.hpp"

// Decimal text of three factor words of 24, 30 or 32 bits each (the
// kernels write 32-bit limbs: factor_to_decimal in opencl/kernels.hpp).
void factor_to_decimal24(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
void factor_to_decimal30(uint32_t w1, uint32_t w2, uint32_t w3, char* out);
void factor_to_decimal32(uint32_t w1, uint32_t w2, uint32_t w3, char* out);

// Appends text to the file at path under its lock file, synced before the
// lock goes, so a work-file rewrite that follows never outlives the record.
// Every failure is reported with the file name (outcome::failed; the caller
// fails the pass); outcome::interrupted when an interrupt ended the wait for
// the lock and nothing was written. Any results file uses this.
outcome append_record(lock_table& locks, const char* path, const std::string& text);

// The file that collects "<p>,<factor>" lines of the form's factors (the
// WagstaffFactorFile for (2^p + 1)/3), empty when there is none.
const std::string& factor_list_file(const settings& cfg, const number_form& form);

// The records of one driver call's range: its factor and summary lines on the
// screen and in the results files, and the factor texts found so far, which
// its JSON line lists. One lives for each driver call.
class range_records {
 public:
  // write: the records go to the results files (work; a self-test writes
  // none). quiet: nothing is shown either (the start-up self-test). The
  // settings, the count of classes done and the lock table are rs's.
  range_records(const run_state& rs, bool write, bool quiet) : rs_(rs), write_(write), quiet_(quiet) {}

  bool quiet() const { return quiet_; }
  // Screen line and record of factor i of a class of the range, naming its
  // number and kernel label, and for (2^p + 1)/3 the "<p>,<factor>" line of
  // the WagstaffFactorFile when one is set. The outcome as append_record's.
  outcome report_factor(int i, const range& r, const char* factor_text);
  // The "additional factors not shown" line for a class with count >= 10.
  outcome report_additional_factors(const range& r, int count);
  // Summary record (screen and the results file and the JSON results file)
  // for the range r, with the k range it searched and its kernel label; a
  // record that could not be written is reported naming the range and the file.
  outcome report_summary(const range& r, int factors);

  // The collection so far kept beside the range's checkpoint
  // ("<name>.ckp.factors"), so that a resumed range's JSON line still lists
  // the factors found before the restart. It is saved with every checkpoint
  // and taken back only together with a checkpoint of the same range, class
  // and factor count; a failed save is a warning, as for the checkpoint.
  void save_factors(const range& r, int32_t last_class, int32_t count) const;
  void restore_factors(const range& r, int32_t last_class, int32_t count);

 private:
  const run_state& rs_;
  const bool write_;
  const bool quiet_;
  std::vector<std::string> factors_;
};
// Removes the collection kept beside a checkpoint.
void delete_range_factors(const number_form& form, uint64_t exp);
