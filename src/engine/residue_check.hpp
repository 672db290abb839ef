// The host's check of the kernels while they run: each launch returns one of
// its candidates with the residue 2^exp mod f it computed (the check slots
// of RES, common/result_layout.hpp), and the host computes the same residue
// with arithmetic of its own, independent of the kernels' code. A card that
// starts computing wrong (heat, an overclock, a driver fault) would otherwise
// miss factors silently.
#pragma once
#include <cstdint>
#include <string>

#include "common/result_layout.hpp"

using u128 = unsigned __int128;

// The kernels' arithmetic ends below 2^CHECK_FACTOR_BITS: a candidate at or
// above it (or f = 1) is outside their bounds and returns no residue.
constexpr int CHECK_FACTOR_BITS = 92;

// 2^exp mod f for odd f with 1 < f < 2^126 (square and double, with a
// shift-and-add product: fast enough for one candidate per launch).
u128 pow2_mod(uint64_t exp, u128 f);

// What the host knows of a launch it checks.
struct check_launch {
  uint32_t tag = 0;  // the tag it was launched with (k_base's limb 3), never 0
  uint64_t exp = 0;
  uint64_t k_base = 0;              // the first k of the launch
  uint32_t entries = 0;             // table entries the launch covers, or candidates it was given
  const uint32_t* table = nullptr;  // the host-fed launch's candidate table; null for the device feed
  // Or, for a host-fed launch whose table is refilled before its slot is
  // read: the entry it checks (as the launch chose it) and that entry's offset.
  bool entry_known = false;
  uint32_t entry = 0;
  uint32_t entry_offset = 0;
};

enum class check_outcome {
  match,          // the residue is right (or f is outside the bounds, and the card said so)
  no_record,      // the slot does not hold this launch's record
  wrong_entry,    // the record names no candidate of the launch
  wrong_residue,  // the candidate is the launch's, its residue is not 2^exp mod f
};

struct check_result {
  check_outcome outcome = check_outcome::no_record;
  uint64_t k = 0;          // the checked candidate's k (with the record's offset)
  u128 expected = 0;       // 2^exp mod f by the host (wrong_residue)
  u128 seen = 0;           // what the card returned (wrong_residue)
  bool seen_none = false;  // the card said f was out of bounds, or gave a residue where it is
};

// What the failed check of a class pass saw: the class and the first launch
// whose check failed.
struct residue_mismatch {
  int32_t class_number = 0;
  check_result check;
};

// The decision on one launch's check slot (RES_CHECK_SLOT_WORDS words as read).
check_result check_record(const check_launch& launch, const uint32_t* slot);

// "123456789" for the expected residue and "987654321" (or what was wrong)
// for what was seen, for the messages.
std::string check_expected_text(const check_result& r);
std::string check_seen_text(const check_result& r);
std::string u128_decimal(u128 v);

// Test seam: KORVIX_TEST_RESIDUE_FAULT=once alters the first checked residue
// of the run as the host reads it, =always every one, =last the first one of
// a class's last launch (class_last: the launch decided from the read at the
// class's end); read once, at the first check. Only the checks for which
// counts is true are altered (the class pass leaves the start-up self-test
// alone, so the fault reaches the work).
void residue_fault_apply(uint32_t* slot, bool counts, bool class_last = false);
// Whether those faults reach the device of this -d number: every device,
// unless KORVIX_TEST_RESIDUE_FAULT_DEVICE names some (a comma-separated list).
bool residue_fault_reaches(int device_number);
