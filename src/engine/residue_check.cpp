// The host's own residue arithmetic and the decision on a launch's check slot.
#include "engine/residue_check.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/class_layout.hpp"

namespace {

// a + b mod f for a, b < f < 2^126: the sum stays below 2^127. Without a
// branch: the bits of a new candidate's residue are not learnt, and the
// mispredicted branches were most of a decision's time.
inline u128 add_mod(u128 a, u128 b, u128 f) {
  const u128 s = a + b;
  const u128 over = -static_cast<u128>(s >= f);
  return s - (f & over);
}

int bit_length(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  return lo != 0 ? 64 - __builtin_clzll(lo) : 0;
}

// a * b mod f by doubling and adding over b's bits, high to low.
u128 mul_mod(u128 a, u128 b, u128 f) {
  u128 r = 0;
  for (int bit = bit_length(b) - 1; bit >= 0; bit--) {
    r = add_mod(r, r, f);
    r = add_mod(r, a & -((b >> bit) & 1), f);
  }
  return r;
}

enum class fault_mode { none, once, always, last };

fault_mode read_fault_mode() {
  const char* v = std::getenv("KORVIX_TEST_RESIDUE_FAULT");
  if (v == nullptr) return fault_mode::none;
  if (std::strcmp(v, "once") == 0) return fault_mode::once;
  if (std::strcmp(v, "always") == 0) return fault_mode::always;
  if (std::strcmp(v, "last") == 0) return fault_mode::last;
  return fault_mode::none;
}

}  // namespace

u128 pow2_mod(uint64_t exp, u128 f) {
  if (f <= 1) return 0;
  u128 r = 1;
  for (int bit = 63; bit >= 0; bit--) {
    r = mul_mod(r, r, f);
    r = add_mod(r, r & -static_cast<u128>((exp >> bit) & 1), f);
  }
  return r;
}

check_result check_record(const check_launch& launch, const uint32_t* slot) {
  check_result r;
  if (slot[CHECK_TAG] != launch.tag || launch.tag == 0) {
    r.outcome = check_outcome::no_record;
    return r;
  }
  const uint32_t index = slot[CHECK_INDEX];
  const uint32_t n = slot[CHECK_OFFSET];
  r.k = launch.k_base + CLASS_STEP * n;
  if (launch.entry_known) {
    if (index != launch.entry || n != launch.entry_offset) {
      r.outcome = check_outcome::wrong_entry;
      return r;
    }
  } else if (launch.table != nullptr) {
    if (index >= launch.entries || launch.table[index] != n) {
      r.outcome = check_outcome::wrong_entry;
      return r;
    }
  } else {
    // a device-fed launch checks one of its survivors, or the pad (an offset
    // below 13) when it has none
    if (index >= launch.entries || n >= std::max<uint32_t>(launch.entries, 13)) {
      r.outcome = check_outcome::wrong_entry;
      return r;
    }
  }
  const u128 k = static_cast<u128>(launch.k_base) + static_cast<u128>(CLASS_STEP) * n;
  // f = 2 k exp + 1 < 2^92 exactly when k exp <= 2^91 - 1
  const u128 limit = (static_cast<u128>(1) << (CHECK_FACTOR_BITS - 1)) - 1;
  const bool in_bounds = k != 0 && launch.exp != 0 && k <= limit / launch.exp;
  const bool card_in_bounds = slot[CHECK_SHAPE] != 0;
  if (!in_bounds) {
    r.outcome = card_in_bounds ? check_outcome::wrong_residue : check_outcome::match;
    r.seen = slot[CHECK_R0] | static_cast<u128>(slot[CHECK_R1]) << 32 | static_cast<u128>(slot[CHECK_R2]) << 64;
    r.seen_none = false;
    return r;
  }
  const u128 f = 2 * k * launch.exp + 1;
  r.expected = pow2_mod(launch.exp, f);
  if (!card_in_bounds) {
    r.outcome = check_outcome::wrong_residue;
    r.seen_none = true;
    return r;
  }
  r.seen = slot[CHECK_R0] | static_cast<u128>(slot[CHECK_R1]) << 32 | static_cast<u128>(slot[CHECK_R2]) << 64;
  r.outcome = r.seen == r.expected ? check_outcome::match : check_outcome::wrong_residue;
  return r;
}

std::string u128_decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string check_expected_text(const check_result& r) {
  if (r.outcome == check_outcome::wrong_residue && r.expected == 0 && !r.seen_none) return "no residue (out of bounds)";
  if (r.outcome != check_outcome::wrong_residue) return "the residue of one of its candidates";
  return u128_decimal(r.expected);
}

std::string check_seen_text(const check_result& r) {
  switch (r.outcome) {
    case check_outcome::no_record:
      return "no residue";
    case check_outcome::wrong_entry:
      return "a candidate the launch did not have";
    case check_outcome::wrong_residue:
      return r.seen_none ? "no residue (out of bounds)" : u128_decimal(r.seen);
    case check_outcome::match:
      break;
  }
  return u128_decimal(r.seen);
}

bool residue_fault_reaches(int device_number) {
  const char* v = std::getenv("KORVIX_TEST_RESIDUE_FAULT_DEVICE");
  if (v == nullptr || *v == 0) return true;
  // a comma-separated list of -d numbers
  for (const char* p = v; *p != 0;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) return false;
    if (n == device_number) return true;
    p = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != 0) return false;
  }
  return false;
}

void residue_fault_apply(uint32_t* slot, bool counts, bool class_last) {
  static const fault_mode mode = read_fault_mode();
  // devices check from threads of their own: "once" must stay one of the run
  static std::atomic<bool> done{false};
  if (!counts || mode == fault_mode::none) return;
  if (mode == fault_mode::last && !class_last) return;
  if (done.exchange(true) && mode != fault_mode::always) return;
  slot[CHECK_R0] ^= 1u;
}
