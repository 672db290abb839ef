// The C twins of the three-limb carry chains on the OpenCL device, in every
// lane width, against GMP: test_carry_chains runs each chain on edge records
// (all-ones limbs, carries out of every word) and random ones.
#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

// Runs one kernel over the same kind of edge and random records for each parameterised build and
// compares every checked output word with GMP. records() makes the inputs through make(), and
// expected() works out the 35 result words of a record. Each record owns 80 output words: one form
// of the chains at word 0 and the other at word 40, both held to the same expected words. The word
// order is shared by the kernel, expected() and the first[] table in the test, so a change to one
// must be made in all three.
constexpr int IN_WORDS = 16, OUT_WORDS = 80, CHAINS_AT = 40, FORM_WORDS = 35;
using rec = std::array<uint32_t, IN_WORDS>;  // a0-a2 b0-b2 t0-t5 f0-f2 fneg

// Owns one GMP integer, so every return path frees it. The word constructor reads n 32-bit limbs,
// least significant first. Copying is deleted because two copies of an mpz_t would clear the same
// limbs twice.
struct z {
  mpz_t v;
  z() { mpz_init(v); }
  z(const uint32_t* w, int n) {
    mpz_init(v);
    mpz_import(v, n, -1, 4, 0, 0, w);
  }
  ~z() { mpz_clear(v); }
  z(const z&) = delete;
  z& operator=(const z&) = delete;
};

// The low n words of x (x >= 0) appended to out.
void put(std::vector<uint32_t>& out, const mpz_t x, int n) {
  // Words beyond the top of x come out as 0, and bits above word n are dropped, so callers append
  // a carry separately.
  for (int i = 0; i < n; i++) {
    z w;
    mpz_tdiv_q_2exp(w.v, x, 32 * i);
    out.push_back(static_cast<uint32_t>(mpz_get_ui(w.v) & 0xFFFFFFFFu));
  }
}

// The kernel's 35 words of one form for r, by the documented semantics.
std::vector<uint32_t> expected(const rec& r) {
  std::vector<uint32_t> out;
  z a(&r[0], 3), b(&r[3], 3), t(&r[6], 6), t4(&r[6], 4), f(&r[12], 3), s, hi;
  mpz_add(s.v, a.v, b.v);  // add3
  put(out, s.v, 3);
  mpz_tdiv_q_2exp(hi.v, s.v, 96);
  put(out, hi.v, 1);
  mpz_sub(s.v, a.v, b.v);  // sub3, modulo 2^96
  // The floor remainder turns a negative difference into its two's complement form: 0 - 1 gives
  // 2^96 - 1, three all-ones limbs, and the next word holds the borrow, 1.
  mpz_fdiv_r_2exp(s.v, s.v, 96);
  put(out, s.v, 3);
  out.push_back(mpz_cmp(a.v, b.v) < 0 ? 1u : 0u);
  // Only limb a0 multiplies b here. The sum stays below 2^129, so the fifth word is 0 or 1.
  mpz_set(s.v, t4.v);  // mad_row
  mpz_addmul_ui(s.v, b.v, r[0]);
  put(out, s.v, 4);
  mpz_tdiv_q_2exp(hi.v, s.v, 128);
  put(out, hi.v, 1);
  mpz_mul(s.v, a.v, b.v);  // mul3
  put(out, s.v, 6);
  mpz_mul(s.v, a.v, a.v);  // sqr3
  put(out, s.v, 6);
  z r96, inv, m;  // redc3: (T + M f) / 2^96 with M = -T f^-1 mod 2^96
  mpz_ui_pow_ui(r96.v, 2, 96);
  // The inverse exists only for odd f, which make() ensures.
  EXPECT_NE(mpz_invert(inv.v, f.v, r96.v), 0);
  mpz_mul(m.v, t.v, inv.v);
  mpz_neg(m.v, m.v);
  mpz_fdiv_r_2exp(m.v, m.v, 96);
  mpz_mul(s.v, m.v, f.v);
  mpz_add(s.v, s.v, t.v);
  // M makes T + M f a multiple of 2^96, so the division is exact. T may be as large as 2^192 - 1,
  // so the quotient can need 97 bits, hence four words.
  mpz_tdiv_q_2exp(s.v, s.v, 96);
  EXPECT_LE(mpz_sizeinbase(s.v, 2), 128u);
  put(out, s.v, 4);
  for (int sh = 0; sh < 2; sh++) {  // sqr_redc3: z = a 2^sh mod 2^96, (z^2 + M f) / 2^96 mod 2^96
    z zz, sq;
    mpz_mul_2exp(zz.v, a.v, sh);
    mpz_fdiv_r_2exp(zz.v, zz.v, 96);
    mpz_mul(sq.v, zz.v, zz.v);
    mpz_mul(m.v, sq.v, inv.v);
    mpz_neg(m.v, m.v);
    mpz_fdiv_r_2exp(m.v, m.v, 96);
    mpz_mul(s.v, m.v, f.v);
    mpz_add(s.v, s.v, sq.v);
    mpz_tdiv_q_2exp(s.v, s.v, 96);
    put(out, s.v, 3);
  }
  return out;
}

using u128 = unsigned __int128;

// Limbs 0-3 come from lo and limbs 4 and up from hi, since a six-limb value does not fit in 128
// bits.
void set_limbs(uint32_t* w, int n, u128 hi, u128 lo) {
  for (int i = 0; i < n; i++) w[i] = static_cast<uint32_t>(i < 4 ? lo >> (32 * i) : hi >> (32 * (i - 4)));
}

rec make(u128 a, u128 b, u128 t_hi, u128 t_lo, u128 f) {
  rec r{};
  set_limbs(&r[0], 3, 0, a);
  set_limbs(&r[3], 3, 0, b);
  set_limbs(&r[6], 6, t_hi, t_lo);
  set_limbs(&r[12], 3, 0, f | 1);
  // For odd f0 the start value is right in its low 5 bits, and each step doubles that: 10, 20, 40,
  // 80, so four steps cover the word. With f0 = 3 it starts at 11, and 3 * 11 = 33 is 1 modulo 32.
  uint32_t f0 = r[12], v = (f0 * 3u) ^ 2u;  // f0^-1 mod 2^32 by Newton steps
  for (int i = 0; i < 4; i++) v *= 2u - f0 * v;
  // fneg is the negated inverse: for f0 = 1 it is 0xFFFFFFFF.
  r[15] = 0u - v;
  return r;
}

std::vector<rec> records() {
  const u128 ones96 = (static_cast<u128>(1) << 96) - 1, w = 0xFFFFFFFFu;
  const u128 e96[] = {0,
                      1,
                      ones96,
                      w,
                      w << 32,
                      w << 64,
                      (static_cast<u128>(1) << 64) - 1,
                      ones96 - w,
                      ones96 - 1,
                      static_cast<u128>(1) << 95,
                      static_cast<u128>(1) << 32,
                      (static_cast<u128>(0x80000000u) << 64) | (static_cast<u128>(0x80000000u) << 32) | 0x80000000u};
  // six-limb T as (limbs 4-5, limbs 0-3)
  const u128 lo_all = ~static_cast<u128>(0), hi_all = (static_cast<u128>(1) << 64) - 1;
  const std::pair<u128, u128> e192[] = {{0, 0},      {hi_all, lo_all}, {hi_all, lo_all << 96},
                                        {0, ones96}, {0, 1},           {static_cast<u128>(1) << 63, 0},
                                        {hi_all, 0}, {0, lo_all}};
  const u128 f_edge[] = {
      ones96, (static_cast<u128>(1) << 64) - 1, w, 1, 3, ones96 - (w + 1) + 1, (static_cast<u128>(1) << 95) + 1};
  std::mt19937_64 rng(23);
  auto word = [&]() -> u128 {
    // Three draws in ten give an all-ones word and one in ten a zero, so long carry runs stay
    // frequent among the random records.
    uint64_t x = rng(), pick = x % 10;
    return pick < 3 ? w : pick < 4 ? 0 : (x >> 32);
  };
  // n may be at most 4, as a fifth word would shift by the full 128 bits.
  auto rnd = [&](int n) {
    u128 v = 0;
    for (int i = 0; i < n; i++) v |= word() << (32 * i);
    return v;
  };
  std::vector<rec> out;
  const size_t ne = sizeof e96 / sizeof e96[0], nt = sizeof e192 / sizeof e192[0],
               nf = sizeof f_edge / sizeof f_edge[0];
  // Pairs every a edge with every b edge, 144 records, while T and f cycle through their own
  // tables.
  for (size_t i = 0; i < ne; i++)
    for (size_t j = 0; j < ne; j++) {
      auto t = e192[(i + j) % nt];
      out.push_back(make(e96[i], e96[j], t.first, t.second, f_edge[(3 * i + j) % nf]));
    }
  // Every T edge meets every f edge, 56 more records; random ones then fill up to 512.
  for (auto t : e192)
    for (u128 f : f_edge) out.push_back(make(rnd(3), rnd(3), t.first, t.second, f));
  while (out.size() < 512) out.push_back(make(rnd(3), rnd(3), rnd(2), rnd(4), rnd(3)));
  return out;  // a multiple of every lane width
}

struct build {
  const char* name;
  int vector_size;
  kernel_shape shape;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of build.
void PrintTo(const build& b, std::ostream* os) {
  *os << b.name;
}

class CarryChains : public ::testing::TestWithParam<build> {};

TEST_P(CarryChains, TwinsMatchGmpOnEdgeAndRandomRecords) {
  clh::device& dev = clh::shared_device();
  ASSERT_TRUE(dev.ok()) << dev.error;
  const build b = GetParam();
  kernel_variant v;
  v.vector_size = b.vector_size;
  v.shape = b.shape;
  v.test_chains = true;
  v.optimize = false;
  v.werror = true;
  const std::string opts = build_options(v);
  clh::program prog(dev, clh::read_text(KORVIX_KERNEL_FILE), opts);
  ASSERT_TRUE(prog.ok()) << prog.log;
  cl_int st;
  cl::Kernel kern = prog.kernel("test_carry_chains", &st);
  ASSERT_EQ(st, CL_SUCCESS);

  const std::vector<rec> recs = records();
  const cl_uint n = static_cast<cl_uint>(recs.size());
  // The fill pattern makes an output word the kernel never wrote stand out instead of passing as
  // an expected zero.
  std::vector<uint32_t> in(IN_WORDS * n), out(OUT_WORDS * n, 0xA5A5A5A5u);
  // Word w of all records lies together, so neighbouring records can share one vector load; the
  // output uses the same layout.
  for (cl_uint r = 0; r < n; r++)
    for (int w = 0; w < IN_WORDS; w++) in[w * n + r] = recs[r][w];
  clh::buffer inb(dev, in.size() * 4, in.data()), outb(dev, out.size() * 4, out.data());
  cl_uint failed = 0;
  ASSERT_EQ(set_args_in_order(kern, &failed, inb.mem(), outb.mem(), n), CL_SUCCESS) << "argument " << failed;
  // One work item takes vector_size records: 512 items at width 1, 32 at width 16. A record count
  // that is no multiple would leave the last ones unrun.
  const size_t global = n / b.vector_size;
  ASSERT_EQ(clh::run(dev, kern, 1, &global, nullptr), CL_SUCCESS);
  ASSERT_EQ(outb.read(dev, out.data()), CL_SUCCESS);

  const char* names[] = {"add3", "sub3", "mad_row", "mul3", "sqr3", "redc3", "sqr_redc3 b=0", "sqr_redc3 b=1"};
  // Chain c covers words first[c] up to first[c + 1]; the closing FORM_WORDS ends the last chain.
  const int first[] = {0, 4, 8, 13, 19, 25, 29, 32, FORM_WORDS};
  int failures = 0;
  // The limit is checked between records, so a failing record still reports all its chains.
  for (cl_uint r = 0; r < n && failures < 10; r++) {
    const std::vector<uint32_t> want = expected(recs[r]);
    for (int at : {0, CHAINS_AT})
      for (int c = 0; c < 8; c++)
        for (int w = first[c]; w < first[c + 1]; w++)
          if (out[(at + w) * n + r] != want[w]) {
            ADD_FAILURE() << names[c] << (at ? " (chosen form)" : " (twin)") << " record " << r << " word "
                          << w - first[c] << ": " << std::hex << out[(at + w) * n + r] << " != " << want[w];
            failures++;
            // Ends the word loop, so each chain reports just its first wrong word per form and
            // record.
            w = first[c + 1];
          }
  }
}

// The NVIDIA shape as PoCL runs it (scalar, twins), and the CPU and GPU shapes
// at the lane widths they use.
INSTANTIATE_TEST_SUITE_P(Builds, CarryChains,
                         ::testing::Values(build{"nvidia_V1", 1, kernel_shape::nvidia},
                                           build{"cpu_V2", 2, kernel_shape::cpu}, build{"cpu_V4", 4, kernel_shape::cpu},
                                           build{"gpu_V8", 8, kernel_shape::gpu},
                                           build{"cpu_V16", 16, kernel_shape::cpu}),
                         [](const ::testing::TestParamInfo<build>& i) { return std::string(i.param.name); });

}  // namespace
