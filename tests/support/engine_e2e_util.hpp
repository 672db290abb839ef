// Helpers for end-to-end runs of the trial-factoring engine: a settings file,
// a GMP oracle for the factors of a range, and the records of a results file.
#pragma once
#include <gmp.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.hpp"

namespace e2e {

// A short-running configuration for the CPU OpenCL driver; `extra` lines
// override or add keys (a later key wins only if the reader takes the last
// one, so the defaults below leave out every key a test may set).
inline std::string settings(const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> kv = {
      {"SievePrimesMin", "256"},
      {"SievePrimesMax", "1000000"},
      {"SievePrimes", "2000"},
      {"SievePrimesAdjust", "0"},
      {"NumStreams", "3"},
      {"GridSize", "0"},
      {"WorkFile", "worktodo.txt"},
      {"ResultsFile", "results.txt"},
      {"Checkpoints", "0"},
      {"CheckpointDelay", "3600"},
      {"Stages", "1"},
      {"StopAfterFactor", "1"},
      {"PrintMode", "0"},
      {"ProgressHeader", "hdr"},
      {"PrintFormat", "cls %C|%c"},
      {"VectorSize", "16"},
      {"GPUType", "CPU"},
      {"SieveOnGPU", "0"},
  };
  for (const auto& e : extra) kv[e.first] = e.second;
  std::string s;
  for (const auto& e : kv) s += e.first + "=" + e.second + "\n";
  return s;
}

// One korvix per sieve mode (GPUSieve=0 and 1, the device sieve shallow and
// short) working off the same work file side by side, each in its own folder;
// meanwhile() runs while they do.
struct both_sieve_runs {
  testutil::temp_dir dirs[2];
  testutil::run_result runs[2];
};
template <typename F>
inline void run_both_sieves(both_sieve_runs& r, const std::string& work, F meanwhile) {
  std::vector<std::thread> threads;
  for (int on : {0, 1}) {
    testutil::write_file(r.dirs[on].file("korvix.ini"), settings({{"GPUSieve", std::to_string(on)},
                                                                  {"GPUSievePrimes", "5000"},
                                                                  {"GPUSieveSize", "1"},
                                                                  {"StopAfterFactor", "0"}}));
    testutil::write_file(r.dirs[on].file("worktodo.txt"), work);
    threads.emplace_back([&r, on] { r.runs[on] = testutil::run_korvix(r.dirs[on].path(), "-d 11"); });
  }
  meanwhile();
  for (auto& t : threads) t.join();
}

// Every f = 2kp + 1 with k_lo <= k <= k_hi (k > 0) that divides 2^p - 1 (or
// with wagstaff (2^p + 1)/3: 2^p = f - 1 mod f, and f is no 3), found by
// testing each k with GMP; decimal texts.
inline std::set<std::string> factors_of_k(uint64_t p, uint64_t k_lo, uint64_t k_hi, bool wagstaff = false) {
  std::set<std::string> found;
  mpz_t f, r, two;
  mpz_inits(f, r, two, nullptr);
  mpz_set_ui(two, 2);
  for (uint64_t k = k_lo < 1 ? 1 : k_lo; k <= k_hi; k++) {
    mpz_set_ui(f, k);
    mpz_mul_ui(f, f, p);  // 2p may not fit a word
    mpz_mul_2exp(f, f, 1);
    mpz_add_ui(f, f, 1);
    mpz_powm_ui(r, two, p, f);
    if (wagstaff) mpz_add_ui(r, r, 1);
    if (wagstaff ? mpz_cmp(r, f) == 0 && mpz_cmp_ui(f, 3) != 0 : mpz_cmp_ui(r, 1) == 0) {
      char* text = mpz_get_str(nullptr, 10, f);
      found.insert(text);
      free(text);
    }
  }
  mpz_clears(f, r, two, nullptr);
  return found;
}

// Every f = 2kp + 1 with 2^bit_min <= f < 2^bit_max that divides 2^p - 1
// (wagstaff: (2^p + 1)/3).
inline std::set<std::string> factors_in_range(uint64_t p, int bit_min, int bit_max, bool wagstaff = false) {
  mpz_t lo, hi;
  mpz_inits(lo, hi, nullptr);
  // k from ceil((2^bit_min - 1) / 2p) to floor((2^bit_max - 2) / 2p)
  mpz_ui_pow_ui(lo, 2, bit_min);
  mpz_sub_ui(lo, lo, 1);
  mpz_cdiv_q_ui(lo, lo, p);
  mpz_cdiv_q_ui(lo, lo, 2);
  mpz_ui_pow_ui(hi, 2, bit_max);
  mpz_sub_ui(hi, hi, 2);
  mpz_fdiv_q_ui(hi, hi, p);
  mpz_fdiv_q_ui(hi, hi, 2);
  const uint64_t k_lo = mpz_get_ui(lo), k_hi = mpz_get_ui(hi);
  mpz_clears(lo, hi, nullptr);
  return factors_of_k(p, k_lo, k_hi, wagstaff);
}

// f is of the form 2kp + 1 with k > 0 and divides 2^p - 1.
inline bool is_factor(uint64_t p, const std::string& decimal) {
  mpz_t f, r, two;
  mpz_inits(f, r, two, nullptr);
  bool ok = mpz_set_str(f, decimal.c_str(), 10) == 0 && mpz_cmp_ui(f, 1) > 0;
  if (ok) {
    mpz_sub_ui(r, f, 1);
    ok = mpz_divisible_ui_p(r, p) != 0 && mpz_divisible_ui_p(r, 2) != 0;
  }
  if (ok) {
    mpz_set_ui(two, 2);
    mpz_powm_ui(r, two, p, f);
    ok = mpz_cmp_ui(r, 1) == 0;
  }
  mpz_clears(f, r, two, nullptr);
  return ok;
}

inline int bit_length(const std::string& decimal) {
  mpz_t f;
  mpz_init_set_str(f, decimal.c_str(), 10);
  const int n = static_cast<int>(mpz_sizeinbase(f, 2));
  mpz_clear(f);
  return n;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct factor_record {
  uint64_t p;
  std::string factor;
  std::string tail;  // the bracketed part, e.g. "[TF:34:40:korvix 0.12-Win korvix_cl_63]"
};

// "M<p> has a factor: <f> [...]" lines of a results file, in order.
inline std::vector<factor_record> factor_records(const std::string& results) {
  std::vector<factor_record> out;
  for (std::string line : lines_of(results)) {
    if (line.rfind("UID: ", 0) == 0 && line.find(", ") != std::string::npos) line = line.substr(line.find(", ") + 2);
    const size_t at = line.find(" has a factor: ");
    if (line.empty() || line[0] != 'M' || at == std::string::npos) continue;
    factor_record r;
    r.p = std::stoull(line.substr(1, at - 1));
    const size_t start = at + 15;
    const size_t space = line.find(' ', start);
    r.factor = line.substr(start, space - start);
    r.tail = space == std::string::npos ? "" : line.substr(space + 1);
    out.push_back(r);
  }
  return out;
}

inline std::multiset<std::string> factor_set(const std::vector<factor_record>& recs, uint64_t p) {
  std::multiset<std::string> s;
  for (const auto& r : recs)
    if (r.p == p) s.insert(r.factor);
  return s;
}

inline int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Classes shown by the progress lines ("cls %C|%c" format), in order; lines
// end with "\n" or, in compact mode, "\r".
inline std::vector<int> progress_classes(const std::string& out) {
  std::vector<int> classes;
  std::string text = out;
  for (char& ch : text)
    if (ch == '\r') ch = '\n';
  for (const auto& line : lines_of(text))
    if (line.rfind("cls ", 0) == 0) classes.push_back(std::stoi(line.substr(4)));
  return classes;
}

}  // namespace e2e
