// The exponent loops' steps (test_m64_steps, test_m96_steps) in every shape on
// the OpenCL device, against GMP: edge records (values next to 0, f / 2, f and
// 2f; f at both ends of each family), records whose Montgomery rounds clear a
// word that is already 0 (the carry out of such a word is 0, the case a
// shortcut for that carry must get right), and random ones.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

using u128 = unsigned __int128;

struct z {
  mpz_t v;
  z() { mpz_init(v); }
  explicit z(u128 x) {
    mpz_init(v);
    mpz_import(v, 2, -1, 8, 0, 0, &x);
  }
  ~z() { mpz_clear(v); }
  z(const z&) = delete;
  z& operator=(const z&) = delete;
  u128 get() const {
    u128 x = 0;
    mpz_export(&x, nullptr, -1, 16, 0, 0, v);
    return x;
  }
};

uint32_t inv32(uint32_t a) {  // a^-1 mod 2^32, a odd
  uint32_t v = (a * 3u) ^ 2u;
  for (int i = 0; i < 4; i++) v *= 2u - a * v;
  return v;
}

// A z < bound (odd f below bound's reach) whose word 1 of z^2 + q0 f is 0, q0 =
// -z0^2 f^-1 mod 2^32: the second round's word is already clear. 2 z0 z1 is
// the only term of that word with z1, so z1 follows from z0 mod 2^31.
u128 clear_second_word(u128 f, u128 bound, std::mt19937_64& rng) {
  const uint32_t f0 = static_cast<uint32_t>(f), f1 = static_cast<uint32_t>(f >> 32), fn = 0u - inv32(f0);
  for (;;) {
    const uint32_t z0 = static_cast<uint32_t>(rng()) | 1u;
    const uint64_t a = static_cast<uint64_t>(z0) * z0;
    const uint32_t q0 = static_cast<uint32_t>(a) * fn;
    const uint64_t c = ((static_cast<u128>(q0) * f0 + static_cast<uint32_t>(a)) >> 32) + (a >> 32);
    const uint32_t rest = static_cast<uint32_t>(c + static_cast<uint64_t>(q0) * f1);
    if (rest & 1u) continue;
    const uint32_t z1 = (((0u - rest) >> 1) * inv32(z0)) & 0x7FFFFFFFu;
    const u128 hi = bound >> 64 ? static_cast<u128>(rng() % static_cast<uint64_t>(bound >> 64)) << 64 : 0;
    const u128 x = hi | (static_cast<u128>(z1) << 32) | z0;
    if (x < bound) return x;
  }
}

// The same for the third word of z^2 + (q0 + q1 2^32) f (three limbs): z2
// enters it as 2 z0 z2 only, so from z0, z1 and a z2 of 0 it follows mod 2^31.
u128 clear_third_word(u128 f, u128 bound, std::mt19937_64& rng) {
  const u128 w = 0xFFFFFFFFu;
  for (;;) {
    const u128 low = clear_second_word(f, static_cast<u128>(1) << 64, rng);
    const uint32_t z0 = static_cast<uint32_t>(low), fn = 0u - inv32(static_cast<uint32_t>(f));
    const u128 t = low * low;  // below 2^128
    const uint32_t q0 = static_cast<uint32_t>(t) * fn;
    z s(t), qf(f);
    mpz_mul_ui(qf.v, qf.v, q0);
    mpz_add(s.v, s.v, qf.v);
    mpz_tdiv_q_2exp(s.v, s.v, 32);  // word 1 is 0 by construction; q1 clears it
    const uint32_t q1 = static_cast<uint32_t>(mpz_get_ui(s.v) & w) * fn;
    z qf1(f);
    mpz_mul_ui(qf1.v, qf1.v, q1);
    mpz_add(s.v, s.v, qf1.v);
    mpz_tdiv_q_2exp(s.v, s.v, 32);
    const uint32_t rest = static_cast<uint32_t>(mpz_get_ui(s.v) & w);
    if (rest & 1u) continue;
    const uint32_t z2 = (((0u - rest) >> 1) * inv32(z0)) & 0x7FFFFFFFu;
    const u128 x = (static_cast<u128>(z2) << 64) | low;
    if (x < bound) return x;
  }
}

// (x 2^b)^2 2^-bits mod f
u128 montgomery_square(u128 x, int b, u128 f, int bits) {
  z v(x), m(f), r, inv;
  mpz_mul_2exp(v.v, v.v, b);
  mpz_mul(v.v, v.v, v.v);
  mpz_ui_pow_ui(r.v, 2, bits);
  EXPECT_NE(mpz_invert(inv.v, r.v, m.v), 0);
  mpz_mul(v.v, v.v, inv.v);
  mpz_mod(v.v, v.v, m.v);
  return v.get();
}

struct m64_rec {
  uint64_t x, f, y, g;  // x < f; y < 2g, g < 2^60
};

std::vector<m64_rec> m64_records() {
  std::mt19937_64 rng(64);
  const uint64_t ones = ~0ull;
  const uint64_t fs[] = {ones,
                         ones - 2,
                         (1ull << 63) + 1,
                         (1ull << 63) - 1,
                         ones >> 2,
                         (1ull << 60) + 3,
                         (1ull << 32) + 1,
                         3,
                         rng() | (1ull << 63) | 1};
  const uint64_t gs[] = {(1ull << 60) - 1,
                         (1ull << 60) - 3,
                         (1ull << 59) + 1,
                         (1ull << 40) - 1,
                         (1ull << 32) + 3,
                         3,
                         (rng() & ((1ull << 60) - 1)) | (1ull << 59) | 1};
  const size_t ng = sizeof gs / sizeof gs[0];
  std::vector<m64_rec> out;
  for (size_t i = 0; i < sizeof fs / sizeof fs[0]; i++) {
    const uint64_t f = fs[i];
    const uint64_t xs[] = {0, 1, 2, f / 2, f / 2 + 1, f - 2, f - 1, (1ull << 32) % f, (1ull << 48) % f, rng() % f};
    for (size_t j = 0; j < sizeof xs / sizeof xs[0]; j++) {
      const uint64_t g = gs[(i + j) % ng];
      const uint64_t ys[] = {
          0, 1, g - 1, g, g + 1, 2 * g - 1, 2 * g - 2, (1ull << 32) % (2 * g), (1ull << 48) % (2 * g), rng() % (2 * g)};
      out.push_back({xs[j], f, ys[j], g});
    }
  }
  for (uint64_t f : fs)
    for (uint64_t g : gs)
      if (f > (1ull << 59) && g > (1ull << 58))  // a z1 in reach is found in a few trials
        out.push_back({static_cast<uint64_t>(clear_second_word(f, f, rng)), f,
                       static_cast<uint64_t>(clear_second_word(g, 2 * static_cast<u128>(g), rng)), g});
  while (out.size() % 16 || out.size() < 256) {
    const uint64_t f = (rng() >> (rng() % 31)) | 3, g = ((rng() >> 4) >> (rng() % 27)) | 3;
    out.push_back({rng() % f, f, rng() % (2 * g), g});
  }
  return out;
}

struct m96_rec {
  u128 x, f;  // x < 2f, f odd below 2^92
};

std::vector<m96_rec> m96_records() {
  std::mt19937_64 rng(96);
  const u128 one = 1, top = (one << 92) - 1;
  auto rnd = [&](int bits) { return ((static_cast<u128>(rng()) << 64) | rng()) & ((one << bits) - 1); };
  const u128 fs[] = {top,
                     top - 2,
                     (one << 91) + 1,
                     (one << 64) + 1,
                     (one << 64) - 1,
                     (one << 63) + 1,
                     top - (one << 32),
                     (rnd(92) | (one << 91) | 1),
                     (rnd(75) | (one << 74) | 1)};
  std::vector<m96_rec> out;
  for (u128 f : fs) {
    const u128 xs[] = {
        0, 1, f - 1, f, f + 1, 2 * f - 1, 2 * f - 2, one << 32, one << 64, (one << 64) - 1, rnd(94) % (2 * f)};
    for (u128 x : xs)
      if (x < 2 * f) out.push_back({x, f});
    out.push_back({clear_second_word(f, 2 * f, rng), f});
    if (f >> 90) out.push_back({clear_third_word(f, 2 * f, rng), f});  // z2 < 2^31 in reach
  }
  while (out.size() % 16 || out.size() < 256) {
    const u128 f = rnd(33 + static_cast<int>(rng() % 60)) | 3;
    out.push_back({rnd(94) % (2 * f), f});
  }
  return out;
}

struct build {
  const char* name;
  int vector_size;
  kernel_shape shape;
};

void PrintTo(const build& b, std::ostream* os) {
  *os << b.name;
}

class KernelSteps : public ::testing::TestWithParam<build> {
 protected:
  // Runs entry on n records of in_words words each (word-major), returns out_words words each.
  std::vector<uint32_t> run(const char* entry, const std::vector<uint32_t>& in, cl_uint n, int out_words) {
    clh::device& dev = clh::shared_device();
    EXPECT_TRUE(dev.ok()) << dev.error;
    kernel_variant v;
    v.vector_size = GetParam().vector_size;
    v.shape = GetParam().shape;
    v.test_chains = true;
    v.optimize = false;
    v.werror = true;
    clh::program prog(dev, clh::read_text(KORVIX_KERNEL_FILE), build_options(v));
    EXPECT_TRUE(prog.ok()) << prog.log;
    std::vector<uint32_t> out(static_cast<size_t>(out_words) * n, 0xA5A5A5A5u);
    if (!prog.ok()) return out;
    cl_int st;
    cl::Kernel kern = prog.kernel(entry, &st);
    EXPECT_EQ(st, CL_SUCCESS);
    clh::buffer inb(dev, in.size() * 4, in.data()), outb(dev, out.size() * 4, out.data());
    cl_uint failed = 0;
    EXPECT_EQ(set_args_in_order(kern, &failed, inb.mem(), outb.mem(), n), CL_SUCCESS) << "argument " << failed;
    const size_t global = n / GetParam().vector_size;
    EXPECT_EQ(clh::run(dev, kern, 1, &global, nullptr), CL_SUCCESS);
    EXPECT_EQ(outb.read(dev, out.data()), CL_SUCCESS);
    return out;
  }
};

u128 words(const std::vector<uint32_t>& out, cl_uint n, cl_uint r, int first, int count) {
  u128 v = 0;
  for (int i = 0; i < count; i++) v |= static_cast<u128>(out[(first + i) * n + r]) << (32 * i);
  return v;
}

// m64_step fully reduced, m64_step_lazy below 2g, both the Montgomery square
// of x 2^b; the twins (words 0-7) and the steps the build uses (8-15).
TEST_P(KernelSteps, SixtyFourBitStepsMatchGmp) {
  const std::vector<m64_rec> recs = m64_records();
  const cl_uint n = static_cast<cl_uint>(recs.size());
  std::vector<uint32_t> in(8 * n);
  for (cl_uint r = 0; r < n; r++) {
    const uint64_t w[4] = {recs[r].x, recs[r].f, recs[r].y, recs[r].g};
    for (int i = 0; i < 8; i++) in[i * n + r] = static_cast<uint32_t>(w[i / 2] >> (32 * (i % 2)));
  }
  const std::vector<uint32_t> out = run("test_m64_steps", in, n, 16);
  int failures = 0;
  for (cl_uint r = 0; r < n && failures < 10; r++)
    for (int at : {0, 8})
      for (int b = 0; b < 2; b++) {
        const m64_rec& c = recs[r];
        const u128 full = words(out, n, r, at + 2 * b, 2), lazy = words(out, n, r, at + 4 + 2 * b, 2);
        const u128 want = montgomery_square(c.x % c.f, b, c.f, 64);
        const u128 want_lazy = montgomery_square(c.y, b, c.g, 64);
        if (full != want || lazy % c.g != want_lazy || lazy >= 2 * static_cast<u128>(c.g)) {
          ADD_FAILURE() << (at ? "chosen" : "twin") << " b=" << b << " record " << r << std::hex << " x " << c.x
                        << " f " << c.f << ": " << static_cast<uint64_t>(full) << " (want "
                        << static_cast<uint64_t>(want) << "), y " << c.y << " g " << c.g << ": "
                        << static_cast<uint64_t>(lazy) << " (want " << static_cast<uint64_t>(want_lazy) << " mod g)";
          failures++;
        }
      }
}

// m96_step below 2f and the Montgomery square of x 2^b mod f.
TEST_P(KernelSteps, ThreeLimbStepMatchesGmp) {
  const std::vector<m96_rec> recs = m96_records();
  const cl_uint n = static_cast<cl_uint>(recs.size());
  std::vector<uint32_t> in(6 * n);
  for (cl_uint r = 0; r < n; r++)
    for (int i = 0; i < 3; i++) {
      in[i * n + r] = static_cast<uint32_t>(recs[r].x >> (32 * i));
      in[(3 + i) * n + r] = static_cast<uint32_t>(recs[r].f >> (32 * i));
    }
  const std::vector<uint32_t> out = run("test_m96_steps", in, n, 6);
  int failures = 0;
  for (cl_uint r = 0; r < n && failures < 10; r++)
    for (int b = 0; b < 2; b++) {
      const m96_rec& c = recs[r];
      const u128 got = words(out, n, r, 3 * b, 3), want = montgomery_square(c.x, b, c.f, 96);
      if (got % c.f != want || got >= 2 * c.f) {
        ADD_FAILURE() << "b=" << b << " record " << r << std::hex << " x " << static_cast<uint64_t>(c.x >> 64) << ":"
                      << static_cast<uint64_t>(c.x) << " f " << static_cast<uint64_t>(c.f >> 64) << ":"
                      << static_cast<uint64_t>(c.f) << ": got " << static_cast<uint64_t>(got >> 64) << ":"
                      << static_cast<uint64_t>(got) << ", want " << static_cast<uint64_t>(want >> 64) << ":"
                      << static_cast<uint64_t>(want) << " mod f";
        failures++;
      }
    }
}

// Every shape as PoCL runs it (the vendor shapes through their C twins), at
// one and at several lanes.
INSTANTIATE_TEST_SUITE_P(Shapes, KernelSteps,
                         ::testing::Values(build{"amd_V1", 1, kernel_shape::amd}, build{"amd_V4", 4, kernel_shape::amd},
                                           build{"nvidia_V1", 1, kernel_shape::nvidia},
                                           build{"gpu_V16", 16, kernel_shape::gpu},
                                           build{"cpu_V16", 16, kernel_shape::cpu}),
                         [](const ::testing::TestParamInfo<build>& i) { return std::string(i.param.name); });

}  // namespace
