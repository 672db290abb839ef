// Shared pieces of the kernel device tests: the launchable labels' bit
// ranges, building the kernel file per option set, launching one block
// through the program's binder, and GMP as the oracle for 2^p mod f.
#pragma once
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace kcase {

// A launchable label and the bit levels it is chosen (or meant) for. Every
// label runs the one host-fed kernel; the ranges are what it must hold.
struct kernel_desc {
  const char* name;
  int bit_lo, bit_hi;
};

// Every launchable label; korvix_cl_63 is tested from 2^22 (f > 2p).
inline const std::vector<kernel_desc>& kernels() {
  static const std::vector<kernel_desc> k = {
      {"korvix_cl_barrett79_ns", 64, 70}, {"korvix_cl_71", 61, 72},        {"korvix_cl_63", 22, 64},
      {"korvix_cl_barrett72", 63, 70},    {"korvix_cl_barrett79", 64, 79}, {"korvix_cl_barrett92", 64, 92},
      {"barrett15_60", 45, 58},           {"barrett15_75", 60, 73},
  };
  return k;
}

struct config {
  int vector_size;
  bool small_exp;
  // the form whose factors the build reports: 1 (2^p - 1) or f - 1 ((2^p + 1)/3)
  factor_residue residue = factor_residue::one;
};

inline std::string config_name(const config& c) {
  return "V" + std::to_string(c.vector_size) + (c.small_exp ? "_small_exp" : "") +
         (c.residue == factor_residue::minus_one ? "_wagstaff" : "");
}

// gtest's name of a parameter in messages (the default dumps its bytes)
inline void PrintTo(const config& c, std::ostream* os) {
  *os << config_name(c);
}

inline kernel_variant variant_of(const config& c, bool residues) {
  kernel_variant v;
  v.vector_size = c.vector_size;
  v.small_exp = c.small_exp;
  v.test_residues = residues;
  v.werror = true;
  v.optimize = false;
  v.residue = c.residue;
  // the shape the program would build for this device (KORVIX_KERNEL_SHAPE forces one)
  v.shape = device_shape(clh::shared_device().id);
  return v;
}

// One program per option set, built once per process.
inline clh::program& program_for(const config& c) {
  static std::map<std::string, std::unique_ptr<clh::program>> cache;
  std::string key = config_name(c);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto p = std::make_unique<clh::program>(clh::shared_device(), clh::read_text(KORVIX_KERNEL_FILE),
                                            build_options(variant_of(c, true)));
    it = cache.emplace(key, std::move(p)).first;
  }
  return *it->second;
}

// 96-bit unsigned helpers on GMP.
inline void mpz_from_u64(mpz_t r, uint64_t v) {
  mpz_import(r, 1, -1, sizeof v, 0, 0, &v);
}
inline uint64_t mpz_low64(const mpz_t v) {
  uint64_t lo = 0;
  mpz_t t;
  mpz_init(t);
  mpz_fdiv_r_2exp(t, v, 64);
  mpz_export(&lo, nullptr, -1, sizeof lo, 0, 0, t);
  mpz_clear(t);
  return lo;
}
inline uint32_t mpz_word(const mpz_t v, int i) {
  mpz_t t;
  mpz_init(t);
  mpz_fdiv_q_2exp(t, v, 32 * i);
  uint32_t w = (uint32_t)(mpz_low64(t) & 0xFFFFFFFFu);
  mpz_clear(t);
  return w;
}

// The three words a factor f takes in res: 32-bit limbs, most significant first.
inline void expected_words(const mpz_t f, uint32_t out[3]) {
  for (int i = 0; i < 3; i++) out[i] = mpz_word(f, 2 - i);
}

// One block: exponent, first k, offsets.
struct block {
  uint64_t exp;
  uint64_t k_base;
  std::vector<uint32_t> ktab;
};

struct block_result {
  cl_int status = CL_SUCCESS;
  uint32_t res[32];
  std::vector<uint32_t> residues;  // 4 words per entry when run as a test twin
};

// Launches the host-fed kernel (or its test twin) on one block the way the
// program does.
inline block_result run_block(const config& c, const block& b, bool twin, uint32_t max_threads_per_block = 128) {
  block_result out;
  clh::device& dev = clh::shared_device();
  clh::program& prog = program_for(c);
  cl_int st = CL_SUCCESS;
  cl::Kernel k = prog.kernel(factor_kernel_name(FEED_HOST, twin), &st);
  if (st != CL_SUCCESS) {
    out.status = st;
    return out;
  }
  uint32_t n = (uint32_t)b.ktab.size();
  clh::buffer ktab(dev, n * 4u, b.ktab.data());
  for (int i = 0; i < 32; i++) out.res[i] = 0;
  out.res[31] = 0xDEADBEEF;  // never written by a kernel
  clh::buffer res(dev, sizeof out.res, out.res);
  clh::buffer resid(dev, (size_t)n * 16u);
  const uint32_t zero[4] = {0, 0, 0, 0};
  clh::buffer ctrl(dev, sizeof zero, zero);

  factor_args a;
  a.exp = b.exp;
  a.k_base = encode_k_base(b.k_base);
  a.k_tab = ktab.mem();
  a.res = res.mem();
  a.ctrl = ctrl.mem();
  // the launch's values from the table's largest entry, as the program plans them
  plan_launch(&a, variant_of(c, true).shape, *std::max_element(b.ktab.begin(), b.ktab.end()), NO_CHECK_ENTRY);
  cl_int s = bind_factor_args(k, a, twin ? resid.mem() : nullptr) == 0 ? CL_SUCCESS : CL_INVALID_KERNEL_ARGS;
  clh::launch_size ls = clh::block_launch_size(n, c.vector_size, max_threads_per_block);
  if (s == CL_SUCCESS) s = clh::run(dev, k, 2, ls.global, ls.local);
  out.status = s;
  res.read(dev, out.res);
  if (twin) {
    out.residues.resize((size_t)n * 4u);
    resid.read(dev, out.residues.data());
  }
  return out;
}

// f = 2 k p + 1 for the k of entry j.
inline void candidate(const block& b, size_t j, mpz_t f) {
  mpz_t t;
  mpz_init(t);
  mpz_from_u64(f, b.k_base);
  mpz_set_ui(t, b.ktab[j]);
  mpz_addmul_ui(f, t, 4620);
  mpz_mul_ui(f, f, b.exp);
  mpz_mul_2exp(f, f, 1);
  mpz_add_ui(f, f, 1);
  mpz_clear(t);
}

// Sieve-like offsets: strictly increasing with gaps of 1 to `gap`.
inline std::vector<uint32_t> offsets(std::mt19937_64& rng, uint32_t n, uint32_t gap) {
  std::vector<uint32_t> v(n);
  uint32_t x = (uint32_t)(rng() % gap);
  for (uint32_t i = 0; i < n; i++) {
    v[i] = x;
    x += 1 + (uint32_t)(rng() % gap);
  }
  return v;
}

}  // namespace kcase
