// The device sieve against GMP: what reaches the factoring kernels, and the
// factors the device-fed kernels report over whole classes.
#include "opencl/device_sieve.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/primes.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

clh::program& program_for(int vector_size) {
  static std::map<int, std::unique_ptr<clh::program>> built;
  auto& p = built[vector_size];
  if (!p) {
    kernel_variant v;
    v.vector_size = vector_size;
    v.optimize = false;
    p = std::make_unique<clh::program>(clh::shared_device(), clh::read_text(KORVIX_KERNEL_FILE), build_options(v));
  }
  return *p;
}

struct mpz {
  mpz_t v;
  mpz() { mpz_init(v); }
  ~mpz() { mpz_clear(v); }
};

// f = 2 (k + 4620 n) p + 1
void candidate(mpz_t f, uint64_t k, uint64_t n, uint64_t p) {
  mpz_set_ui(f, n);
  mpz_mul_ui(f, f, 4620);
  mpz_add_ui(f, f, k);
  mpz_mul_ui(f, f, p);
  mpz_mul_2exp(f, f, 1);
  mpz_add_ui(f, f, 1);
}

// The first `count` primes from 13 that are below p, as GMP finds them.
std::vector<uint32_t> gmp_sieve_primes(uint32_t count, uint64_t p) {
  std::vector<uint32_t> out;
  mpz q;
  mpz_set_ui(q.v, 12);
  for (;;) {
    mpz_nextprime(q.v, q.v);
    if (out.size() >= count || mpz_cmp_ui(q.v, p) >= 0) break;
    out.push_back(static_cast<uint32_t>(mpz_get_ui(q.v)));
  }
  return out;
}

struct sieve_case {
  const char* what;
  uint64_t p;
  uint64_t k_first;
  uint64_t n;  // candidates of the class
  uint32_t primes;
  uint32_t segment_bits;
  uint32_t launch_size;
  uint32_t group_size;
  uint32_t groups;
};

device_sieve_config shape(const sieve_case& c) {
  device_sieve_config cfg;
  cfg.primes = c.primes;
  cfg.launch_size = c.launch_size;
  cfg.segment_bits = c.segment_bits;
  cfg.group_size = c.group_size;
  cfg.groups = c.groups;
  cfg.feed_items = 256;
  cfg.feed_group = 64;
  cfg.vector_size = 4;
  return cfg;
}

const sieve_case SIEVE_CASES[] = {
    // launch and segment boundaries: launches of 2.4 segments, a short last launch
    {"segments and launches", 66362159, 4620ull * 123456 + 1, 23457, 3000, 2048, 5000, 1, 7},
    {"work-groups of many items", 66362159, 4620ull * 123456 + 1, 23457, 3000, 2048, 5000, 64, 3},
    {"more groups than segments", 1000003, 4620ull * 99 + 3039, 9000, 600, 1024, 3000, 32, 40},
    // 559 primes below 16384 / 4 shared by the items of a group: their first hits in three batches
    {"shared primes in several batches", 66362159, 4620ull * 4321 + 1, 50000, 3000, 16384, 40000, 4, 3},
    // a graphics card's shape at the default depth: 256 items, 167 shared primes, a short third segment
    {"a graphics card's shape", 66362159, 4620ull * 123457 + 1, 600000, 10000, 262144, 600000, 256, 3},
    // a last segment of 300: most shared primes have no hit in it, between primes that have
    {"short last segment, shared primes without hits", 66362159, 4620ull * 555 + 1, 8492, 3000, 4096, 8492, 4, 3},
    // k crosses 2^32 inside the class; f crosses 2^64 (k p near 2^63)
    {"k across 2^32", 1000003, 4294967296ull - 4620ull * 5000 + 719, 12000, 2000, 4096, 8192, 1, 5},
    {"f across 2^64", 3321928097u, 2776511432ull - 4620ull * 3000 + 2231, 7000, 2000, 4096, 4096, 16, 4},
    // wide exponents: p mod q of 33 to 64 bits, f far beyond 2^64
    {"33-bit exponent", 5299635083ull, 4620ull * 777 + 1, 9000, 3000, 2048, 5000, 1, 3},
    {"exponent above 2^40", 1100428899203ull, 4620ull * 123456 + 3039, 9000, 3000, 2048, 4000, 16, 4},
    {"exponent above 2^63", 9223372038087855971ull, 4620ull * 31 + 719, 9000, 20000, 2048, 5000, 1, 3},
    {"exponent near 2^64, k near 2^62", 18446744072599211639ull, (1ull << 62) - 4620ull * 900 + 17, 4000, 5000, 1024,
     1500, 1, 9},
    {"largest 32-bit exponent, k near 2^62", 4294967291u, (1ull << 62) - 4620ull * 900 + 17, 4000, 5000, 1024, 1500, 1,
     9},
    // primes larger than a segment skip whole segments
    {"primes beyond the segment", 56598229, 6853366354572ull - 4620ull * 4000, 9000, 20000, 512, 2048, 1, 3},
    // small exponents: only primes below p sieve, so 2p + 1 and its like stay
    {"exponent 1009", 1009, 4620ull * 7 + 2, 20000, 3000, 2048, 6000, 1, 4},
    {"exponent 61", 61, 3, 20000, 3000, 2048, 6000, 8, 4},
    {"exponent 17, one prime", 17, 1, 3000, 3000, 1024, 2000, 1, 2},
    // the long segments of CPU drivers: each launch cut to its own length (300032 and 262144 bits here)
    {"segments cut per launch", 66362159, 4620ull * 777 + 1, 1100000, 1000, 1024 * 1024, 600000, 1, 8},
    // a segment of 65 words: the mask patterns' last words one by one
    {"segment not a multiple of 16 words", 66362159, 4620ull * 123456 + 1, 9000, 1000, 2080, 5000, 1, 3},
    // a launch shorter than a word, a class of one candidate
    {"one candidate", 66362159, 4620ull * 5 + 17, 1, 100, 1024, 1024, 1, 2},
    {"a few candidates", 66362159, 4620ull * 5 + 17, 13, 100, 1024, 5, 4, 2},
};

TEST(DeviceSieve, LaunchesAreCutIntoTwoSegmentsPerComputeUnit) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program& prog = program_for(4);
  ASSERT_TRUE(prog.ok()) << prog.log;
  struct {
    uint32_t longest, units, n, want;
  } cases[] = {
      {1u << 20, 15, 7520857, 262144},     // a short class: no segment below 32 KiB
      {1u << 20, 15, 8388608, 280064},     // two segments per compute unit, in steps of 512
      {1u << 20, 15, 33554432, 1u << 20},  // a long launch: the longest segment
      {1u << 18, 80, 33554432, 1u << 18},  // a GPU's one segment length
      {2048, 1, 100000, 2048},             // shorter configured segments stay as they are
  };
  for (const auto& c : cases) {
    device_sieve_config cfg = shape({"", 0, 0, 0, 100, c.longest, 1u << 23, 1, 4});
    cfg.units = c.units;
    device_sieve ds;
    std::string err;
    ASSERT_TRUE(ds.init(dev.context(), dev.id, dev.queue(), prog.handle(), cfg, &err)) << err;
    EXPECT_EQ(ds.segment_bits_for(c.n), c.want) << c.n;
  }
}

TEST(DeviceSieve, SurvivorsAreExactlyTheCandidatesWithoutSievePrimes) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program& prog = program_for(4);
  ASSERT_TRUE(prog.ok()) << prog.log;
  for (const sieve_case& c : SIEVE_CASES) {
    SCOPED_TRACE(c.what);
    device_sieve ds;
    std::string err;
    ASSERT_TRUE(ds.init(dev.context(), dev.id, dev.queue(), prog.handle(), shape(c), &err)) << err;
    ASSERT_TRUE(ds.set_exponent(c.p, &err)) << err;
    const std::vector<uint32_t> primes = gmp_sieve_primes(c.primes, c.p);
    ASSERT_EQ(ds.primes_used(), primes.size());
    mpz primorial, f, g;
    mpz_set_ui(primorial.v, 1);
    for (uint32_t q : primes) mpz_mul_ui(primorial.v, primorial.v, q);

    const uint64_t launches = device_sieve_launches(c.n, c.launch_size);
    uint64_t kept_total = 0;
    for (uint64_t l = 0; l < launches; l++) {
      const uint64_t first = l * c.launch_size;
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(c.launch_size, c.n - first));
      const uint64_t k_start = c.k_first + 4620 * first;
      cl::Event done;
      const int table = static_cast<int>(l % DEVICE_SIEVE_TABLES);
      ASSERT_TRUE(ds.enqueue_sieve(k_start, len, table, {}, &done(), &err)) << err;
      ASSERT_EQ(done.wait(), CL_SUCCESS);
      std::vector<uint32_t> got = ds.read_survivors(table, &err);
      ASSERT_TRUE(err.empty()) << err;
      // each segment's survivors form one run in increasing order
      const uint32_t seg = ds.segment_bits_for(len);
      for (size_t j = 1; j < got.size(); j++)
        if (got[j - 1] / seg == got[j] / seg) {
          ASSERT_LT(got[j - 1], got[j]) << "launch " << l << " at " << j;
        }
      std::sort(got.begin(), got.end());
      ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "a survivor twice, launch " << l;
      std::vector<uint32_t> want;
      for (uint32_t n = 0; n < len; n++) {
        candidate(f.v, k_start, n, c.p);
        mpz_gcd(g.v, f.v, primorial.v);
        if (mpz_cmp_ui(g.v, 1) == 0) want.push_back(n);
      }
      ASSERT_EQ(got, want) << "launch " << l << " of " << launches << " from k " << k_start;
      kept_total += got.size();
    }
    // the sieve did sieve: a class keeps well under all of its candidates once primes take part
    if (primes.size() >= 100 && c.n > 1000) {
      EXPECT_LT(kept_total, c.n / 2);
    }
  }
}

// What the mode needs and a device may lack: local memory for a segment, and
// the kernels themselves. Both refuse at set-up, with a message, before any work.
TEST(DeviceSieve, RefusesWhatTheDeviceCannotRun) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program& prog = program_for(4);
  ASSERT_TRUE(prog.ok()) << prog.log;
  cl_ulong local_mem = 0;
  ASSERT_EQ(clGetDeviceInfo(dev.id, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local_mem, &local_mem, nullptr), CL_SUCCESS);
  device_sieve_config cfg = device_sieve_defaults(dev.id, 1000, 1u << 20, 4);
  cfg.segment_bits = static_cast<uint32_t>((local_mem + 1024) * 8);
  device_sieve ds;
  std::string err;
  EXPECT_FALSE(ds.init(dev.context(), dev.id, dev.queue(), prog.handle(), cfg, &err));
  EXPECT_NE(err.find("local memory"), std::string::npos) << err;

  std::string source = clh::read_text(KORVIX_KERNEL_FILE);
  source.resize(source.find("// ---- 85_device_sieve.cl ----"));
  kernel_variant v;
  v.optimize = false;
  clh::program without(dev, source, build_options(v));
  ASSERT_TRUE(without.ok()) << without.log;
  err.clear();
  EXPECT_FALSE(ds.init(dev.context(), dev.id, dev.queue(), without.handle(),
                       device_sieve_defaults(dev.id, 1000, 1u << 20, 4), &err));
  EXPECT_NE(err.find("korvix_gs_prepare"), std::string::npos) << err;
}

// Known factors f = 2kp + 1 of M(p) at the edges of each label's bit range.
struct known {
  const char* kernel;
  uint32_t p;
  int32_t b;
  uint64_t k;
};
const known FACTORS[] = {
    {"barrett15_75", 52973993, 60, 11124538552ull},
    {"barrett15_75", 50752613, 72, 48930580734708ull},
    {"barrett15_60", 54049621, 45, 340911ull},
    {"korvix_cl_63", 54049621, 45, 340911ull},
    {"korvix_cl_63", 3321931213u, 63, 1963101651ull},
    {"korvix_cl_barrett72", 44517659, 63, 191604006489ull},
    {"korvix_cl_barrett72", 56598229, 69, 6853366354572ull},
    {"korvix_cl_71", 56031433, 61, 29248408116ull},
    {"korvix_cl_71", 51960119, 71, 36222022824885ull},
    {"korvix_cl_barrett79", 54613901, 64, 176949039783ull},
    {"korvix_cl_barrett79", 57564571, 78, 4961509716634860ull},
    {"korvix_cl_barrett79_ns", 54613901, 64, 176949039783ull},
    {"korvix_cl_barrett92", 54379543, 80, 13106033778896592ull},
    {"korvix_cl_barrett92", 3321932423u, 91, 511729020109695685ull},
};

std::string mpz_text(const mpz_t v) {
  std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
  mpz_get_str(&s[0], 10, v);
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Runs one class through the device-fed kernel and returns the factors RES names (first ten) and its count.
std::vector<std::string> fed_class(device_sieve& ds, clh::program& prog, const known& f, uint64_t k_first, uint64_t n,
                                   uint32_t* count, uint64_t* tested) {
  clh::device& dev = clh::shared_device();
  std::vector<std::string> out;
  cl_int st;
  cl::Kernel kern = prog.kernel(factor_kernel_name(FEED_DEVICE), &st);
  EXPECT_EQ(st, CL_SUCCESS) << factor_kernel_name(FEED_DEVICE);
  if (st != CL_SUCCESS) return out;
  uint32_t zero[32] = {0};
  clh::buffer res(dev, sizeof zero, zero);
  device_fed_kernel fed;
  fed.kernel = kern;
  fed.exp = f.p;
  fed.deep = f.b + 1 > 64;
  fed.res = res.mem();
  std::string err;
  EXPECT_TRUE(ds.run_class(fed, k_first, n, &err, tested)) << err;
  uint32_t words[32];
  res.read(dev, words);
  *count = words[0];
  mpz w;
  for (uint32_t i = 0; i < std::min<uint32_t>(words[0], 10); i++) {
    mpz_set_ui(w.v, words[1 + 3 * i]);
    mpz_mul_2exp(w.v, w.v, 32);
    mpz_add_ui(w.v, w.v, words[2 + 3 * i]);
    mpz_mul_2exp(w.v, w.v, 32);
    mpz_add_ui(w.v, w.v, words[3 + 3 * i]);
    out.push_back(mpz_text(w.v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Candidates of the range without a divisor among the first `primes` primes from 13.
uint64_t gmp_survivor_count(uint32_t p, uint64_t k_first, uint64_t n, uint32_t primes) {
  mpz primorial, f, g;
  mpz_set_ui(primorial.v, 1);
  for (uint32_t q : gmp_sieve_primes(primes, p)) mpz_mul_ui(primorial.v, primorial.v, q);
  uint64_t kept = 0;
  for (uint64_t i = 0; i < n; i++) {
    candidate(f.v, k_first, i, p);
    mpz_gcd(g.v, f.v, primorial.v);
    kept += mpz_cmp_ui(g.v, 1) == 0;
  }
  return kept;
}

// Every candidate of the range that divides M(p), by GMP.
std::vector<std::string> gmp_factors(uint32_t p, uint64_t k_first, uint64_t n) {
  std::vector<std::string> out;
  mpz f, r, two;
  mpz_set_ui(two.v, 2);
  for (uint64_t i = 0; i < n; i++) {
    candidate(f.v, k_first, i, p);
    mpz_powm_ui(r.v, two.v, p, f.v);
    if (mpz_cmp_ui(r.v, 1) == 0) out.push_back(mpz_text(f.v));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DeviceFed, EveryLabelsRangeFindsItsFactorsAndNothingBeyondIt) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  for (int vs : {16, 1}) {
    clh::program& prog = program_for(vs);
    ASSERT_TRUE(prog.ok()) << prog.log;
    device_sieve_config cfg;
    cfg.primes = 2000;
    cfg.launch_size = 6000;  // a class of several launches, partial vectors at each end
    cfg.segment_bits = 2048;
    cfg.group_size = 1;
    cfg.groups = 5;
    cfg.feed_items = 64;  // several strides per launch
    cfg.feed_group = 16;
    cfg.vector_size = static_cast<uint32_t>(vs);
    device_sieve ds;
    std::string err;
    ASSERT_TRUE(ds.init(dev.context(), dev.id, dev.queue(), prog.handle(), cfg, &err)) << err;
    for (const known& f : FACTORS) {
      SCOPED_TRACE(std::string(f.kernel) + " p=" + std::to_string(f.p) + " VectorSize " + std::to_string(vs));
      const uint64_t before = std::min<uint64_t>(f.k / 4620, 14000);
      const uint64_t k_first = f.k - 4620 * before;
      // the factor is the class's last candidate (k_max = k), the first one, and one candidate past the end
      struct {
        uint64_t k_first, n;
        bool holds;
      } ranges[] = {{k_first, before + 1, true}, {f.k, 9001, true}, {k_first, before, false}};
      for (const auto& r : ranges) {
        uint32_t count = 0;
        uint64_t tested = 0;
        std::vector<std::string> got = fed_class(ds, prog, f, r.k_first, r.n, &count, &tested);
        if (&r == &ranges[0]) {
          EXPECT_EQ(tested, gmp_survivor_count(f.p, r.k_first, r.n, cfg.primes)) << "candidates tested";
        }
        std::vector<std::string> want = gmp_factors(f.p, r.k_first, r.n);
        EXPECT_EQ(count, want.size());
        EXPECT_EQ(got, want);
        mpz fv;
        candidate(fv.v, f.k, 0, f.p);
        EXPECT_EQ(std::count(got.begin(), got.end(), mpz_text(fv.v)), r.holds ? 1 : 0);
      }
    }
  }
}

}  // namespace

// The kernels' copy of the step inverse and the first hit (korvix_gs_prepare,
// korvix_gs_start) against the host's, on edge and random primes, exponents
// of up to 64 bits and k of up to 64 bits.
TEST(DeviceSieve, KernelFirstHitsEqualTheHostFormula) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  clh::program& prog = program_for(1);
  ASSERT_TRUE(prog.ok()) << prog.log;
  cl_int st = CL_SUCCESS;
  cl::Kernel prepare = prog.kernel("korvix_gs_prepare", &st);
  ASSERT_EQ(st, CL_SUCCESS);
  cl::Kernel start = prog.kernel("korvix_gs_start", &st);
  ASSERT_EQ(st, CL_SUCCESS);

  std::mt19937_64 rng(2026);
  const std::vector<uint32_t> small = primes_from(13, 200000);
  std::vector<uint32_t> qs = {13, 17, 19, 23, 29, 31, 127, 131, 84067, 15485867, 2147483629u, 2147483587u};
  while (qs.size() < 4096) qs.push_back(small[rng() % small.size()]);
  const uint64_t exps[] = {1000003, 66362159, 4294967291ull, 33219281111ull, 18446744073709551557ull, rng() | 1};
  const uint64_t ks[] = {0, 1, 4620, 0xFFFFFFFFull, ~0ull - 4619, rng(), rng() >> 20};
  const uint32_t n = static_cast<uint32_t>(qs.size());
  for (uint64_t p : exps) {
    // primes that divide p take no part in the sieves
    std::vector<uint32_t> q_used;
    for (uint32_t q : qs)
      if (p % q != 0) q_used.push_back(q);
    const cl_uint count = static_cast<cl_uint>(q_used.size());
    std::vector<uint32_t> table = q_used;
    table.resize(n, 13);
    clh::buffer primes(dev, n * sizeof(uint32_t), table.data()), inv(dev, n * sizeof(uint32_t)),
        first(dev, n * sizeof(uint32_t)), ctrl(dev, 4 * sizeof(uint32_t));
    gs_prepare_args pa;
    pa.exp = p;
    pa.primes = primes.mem();
    pa.count = count;
    pa.inv = inv.mem();
    ASSERT_EQ(bind_gs_prepare(prepare, pa), CL_SUCCESS);
    const size_t global = (count + 63) / 64 * 64;
    ASSERT_EQ(clh::run(dev, prepare, 1, &global, nullptr), CL_SUCCESS);
    for (uint64_t k : ks) {
      SCOPED_TRACE(testing::Message() << "p=" << p << " k=" << k);
      gs_start_args sa;
      sa.exp = p;
      sa.k_start = k;
      sa.primes = primes.mem();
      sa.inv = inv.mem();
      sa.count = count;
      sa.start = first.mem();
      sa.ctrl = ctrl.mem();
      ASSERT_EQ(bind_gs_start(start, sa), CL_SUCCESS);
      ASSERT_EQ(clh::run(dev, start, 1, &global, nullptr), CL_SUCCESS);
      std::vector<uint32_t> got(n);
      uint32_t c[4];
      ASSERT_EQ(first.read(dev, got.data()), CL_SUCCESS);
      ASSERT_EQ(ctrl.read(dev, c), CL_SUCCESS);
      for (cl_uint i = 0; i < count; i++) ASSERT_EQ(got[i], first_hit(q_used[i], p, k)) << "q=" << q_used[i];
      EXPECT_EQ(c[1], first_hit(13, p, k)) << "pad offset";
    }
  }
}
