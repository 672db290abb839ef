// Host sieve throughput: survivors delivered and raw candidates covered per
// second of CPU time for a range of SievePrimes, and the per-class set-up time.
//
//   sieve_bench [seconds per figure, default 1]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/sieve.hpp"

namespace {

constexpr uint32_t EXP = 66362159;
constexpr uint32_t BLOCK = 1u << 20;
// k_start of a few classes of a 2^70 range (any member of a class will do).
constexpr uint64_t K_BASE = 4620ull * 1937000000ull;
constexpr uint32_t CLASSES[] = {1, 5, 89, 4619};

// Thread CPU time: the sieve's own cost, steady on a shared machine.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_candidates(host_sieve& sieve, uint32_t u, double seconds, std::vector<uint32_t>& tab) {
  std::vector<double> survivors_rate, raw_rate;
  for (uint32_t c : CLASSES) {
    sieve.init_class(u, EXP, K_BASE + c);
    sieve.candidates(tab.data(), BLOCK, u);  // warm-up
    uint64_t calls = 0, raw = 0;
    const double t0 = now_s();
    double t1;
    do {
      sieve.candidates(tab.data(), BLOCK, u);
      raw += static_cast<uint64_t>(tab[BLOCK - 1]) + 1;
      calls++;
      t1 = now_s();
    } while (t1 - t0 < seconds / 4);
    survivors_rate.push_back(static_cast<double>(calls) * BLOCK / (t1 - t0) / 1e6);
    raw_rate.push_back(static_cast<double>(raw) / (t1 - t0) / 1e6);
  }
  std::printf(
      "sieve  exp=%u SievePrimes=%-7u block=%u classes=%zu  survivors %8.1f M/s  raw %8.1f M/s  (%.1f%% left)\n", EXP,
      u, BLOCK, sizeof CLASSES / sizeof CLASSES[0], median(survivors_rate), median(raw_rate),
      100.0 * median(survivors_rate) / median(raw_rate));
}

void bench_init_class(host_sieve& sieve, uint32_t count) {
  // Cold: the first class of a new exponent; warm: the following classes.
  std::vector<double> cold, warm;
  uint32_t exp = EXP;
  for (int r = 0; r < 5; r++) {
    exp += 2;  // a different exponent each round
    double t0 = now_s();
    sieve.init_class(count, exp, K_BASE + 1);
    cold.push_back(now_s() - t0);
    for (uint32_t c = 2; c < 12; c++) {
      t0 = now_s();
      sieve.init_class(count, exp, K_BASE + c);
      warm.push_back(now_s() - t0);
    }
  }
  std::printf("init_class exp~%u count=%-7u  first class of an exponent %8.3f ms  further classes %8.3f ms\n", EXP,
              count, median(cold) * 1e3, median(warm) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  double t0 = now_s();
  auto sieve = std::make_unique<host_sieve>();
  std::printf("sieve_init %.2f ms\n", (now_s() - t0) * 1e3);
  std::vector<uint32_t> tab(BLOCK);
  for (uint32_t u : {5000u, 25000u, 100000u, 1000000u}) bench_candidates(*sieve, u, seconds, tab);
  for (uint32_t count : {25000u, 1000000u}) bench_init_class(*sieve, count);
  return 0;
}
