// Host sieve of the candidates of one class.
//
// Candidate i of a class is k = k_start + CLASS_STEP i (f = 2kp + 1); the
// sieve removes those divisible by a table prime from 13 (index 4) up and
// hands out the survivors in order, in blocks of SIEVE_SIZE candidates.
#pragma once
#include <cstdint>
#include <memory>

constexpr int SIEVE_SIZE_LIMIT = 36;  // kiB
constexpr int SIEVE_SIZE = 289731;    // 3*13*17*19*23 candidates per block
constexpr int SIEVE_SPLIT = 250;
constexpr int SIEVE_PRIMES_TABLE = 1000000;

// One sieve with its own tables and position; a run owns one (start-up
// creates it and hands it on through run_state::sieve), tests and benchmarks
// build their own.
class host_sieve {
 public:
  // Allocates the sieve and builds the prime table; prints "ERROR: out of
  // memory" and exits with 1 when memory is short.
  host_sieve();
  ~host_sieve();
  host_sieve(const host_sieve&) = delete;
  host_sieve& operator=(const host_sieve&) = delete;

  // How many of the first count table primes are below exp.
  uint32_t primes_below(uint32_t count, uint64_t exp) const;
  // Prepares the class of k_start for exponent exp with the first count
  // table primes (250 <= count, every one of them below exp) and restarts it
  // at candidate 0. Work that depends only on exp is kept for the next class.
  void init_class(uint32_t count, uint64_t exp, uint64_t k_start);
  // Writes the next n (>= 1) survivors of the class into ktab, relative to
  // the position where this call starts (the first entry is 0 when that
  // candidate survives), using the table primes of index 4 to primes_used - 1
  // (primes_used at most the prepared count, larger values are cut to it).
  // Each block is sieved with the count of the call that reaches it; a
  // changed count applies from the next block. Before any class is prepared
  // every candidate survives.
  void candidates(uint32_t* ktab, uint32_t n, uint32_t primes_used);
  // Chooses the portable code paths (or, with false, the fastest the
  // processor offers, the default); the survivors are the same. Call between
  // classes.
  void use_portable_code(bool portable);
  // The odd-prime table (index 0 is 3).
  const uint32_t* prime_table() const;

  struct sieve_state;

 private:
  std::unique_ptr<sieve_state> st_;
};
