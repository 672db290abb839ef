// Shared pieces of the kernel device tests: the launchable kernels, building
// the kernel file per option set, launching one block with raw OpenCL calls,
// and GMP as the oracle for 2^p mod f.
#pragma once
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opencl/kernel_shape.hpp"
#include "support/cl_harness.hpp"

namespace kcase {

enum family { fam15 = 15, fam24 = 24, fam32 = 32 };

struct kernel_desc {
  const char* name;
  family fam;
  int bit_lo, bit_hi;  // the bit levels the kernel is chosen (or meant) for
  bool has_arg6;
};

// Every launchable kernel; korvix_cl_63 is tested from 2^22 (f > 2p).
inline const std::vector<kernel_desc>& kernels() {
  static const std::vector<kernel_desc> k = {
      {"korvix_cl_barrett79_ns", fam32, 64, 70, true}, {"korvix_cl_71", fam24, 61, 72, false},
      {"korvix_cl_63", fam24, 22, 64, false},          {"korvix_cl_barrett72", fam24, 63, 70, true},
      {"korvix_cl_barrett79", fam32, 64, 79, true},    {"korvix_cl_barrett92", fam32, 64, 92, true},
      {"barrett15_60", fam15, 45, 58, true},           {"barrett15_75", fam15, 60, 73, true},
  };
  return k;
}

struct config {
  int vector_size;
  bool small_exp;
};

inline std::string config_name(const config& c) {
  return "V" + std::to_string(c.vector_size) + (c.small_exp ? "_small_exp" : "");
}

inline std::string build_options(const config& c, bool residues) {
  std::string o = "-I. -DBARRETT_VECTOR_SIZE=" + std::to_string(c.vector_size) +
                  " -DVECTOR_SIZE=" + std::to_string(c.vector_size) + " -Werror";
  if (c.small_exp) o += " -DSMALL_EXP";
  if (residues) o += " -DKORVIX_TEST_RESIDUES";
  // the shape the program would build for this device (KORVIX_KERNEL_SHAPE=gpu forces the GPU shape)
  return o + kernel_shape_options(clh::shared_device().id);
}

// One program per option set, built once per process.
inline clh::program& program_for(const config& c) {
  static std::map<std::string, std::unique_ptr<clh::program>> cache;
  std::string key = config_name(c);
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto p = std::make_unique<clh::program>(clh::shared_device(), clh::read_text(KORVIX_KERNEL_FILE),
                                            build_options(c, true));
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

// The three words a factor f takes in res for a family (most significant first).
inline void expected_words(const mpz_t f, family fam, uint32_t out[3]) {
  int l = fam == fam15 ? 30 : fam;
  mpz_t t;
  mpz_init(t);
  for (int i = 0; i < 3; i++) {
    mpz_fdiv_q_2exp(t, f, l * (2 - i));
    if (i > 0) mpz_fdiv_r_2exp(t, t, l);
    out[i] = (uint32_t)(mpz_low64(t) & 0xFFFFFFFFu);
  }
  mpz_clear(t);
}

// One block: exponent, first k, offsets.
struct block {
  uint32_t exp;
  uint64_t k_base;
  std::vector<uint32_t> ktab;
};

struct block_result {
  cl_int status = CL_SUCCESS;
  uint32_t res[32];
  std::vector<uint32_t> residues;  // 4 words per entry when run as a test twin
};

// Launches `name` (or its test twin) on one block the way the program does;
// bit_max is the class's upper bit level used for shiftcount and preinit.
inline block_result run_block(const config& c, const kernel_desc& kd, const block& b, int bit_max, bool twin,
                              uint32_t max_threads_per_block = 128) {
  block_result out;
  clh::device& dev = clh::shared_device();
  clh::program& prog = program_for(c);
  std::string kname = (twin ? "test_" : "") + std::string(kd.name);
  cl_int st;
  cl_kernel k = clCreateKernel(prog.id, kname.c_str(), &st);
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

  int shiftcount, v;
  clh::exponent_split(b.exp, bit_max, &shiftcount, &v);
  uint32_t pre[8], kb[5];
  int limb = kd.fam == fam15 ? 15 : kd.fam;
  clh::encode_preinit(v, limb, pre);
  size_t kb_bytes = 12;
  if (kd.fam == fam24) clh::encode_k_base24(b.k_base, kb);
  if (kd.fam == fam32) clh::encode_k_base32(b.k_base, kb);
  if (kd.fam == fam15) {
    clh::encode_k_base15(b.k_base, kb);
    kb_bytes = 20;
  }
  int arg6 = kd.fam == fam15 ? bit_max : bit_max - 1 - 63;
  cl_int s = CL_SUCCESS;
  s |= clSetKernelArg(k, 0, 4, &b.exp);
  s |= clSetKernelArg(k, 1, kb_bytes, kb);
  s |= clSetKernelArg(k, 2, sizeof(cl_mem), &ktab.id);
  s |= clSetKernelArg(k, 3, 4, &shiftcount);
  s |= clSetKernelArg(k, 4, 32, pre);
  s |= clSetKernelArg(k, 5, sizeof(cl_mem), &res.id);
  cl_uint next = 6;
  if (kd.has_arg6) s |= clSetKernelArg(k, next++, 4, &arg6);
  if (twin) s |= clSetKernelArg(k, next, sizeof(cl_mem), &resid.id);
  clh::launch_size ls = clh::block_launch_size(n, c.vector_size, max_threads_per_block);
  if (s == CL_SUCCESS) s = clEnqueueNDRangeKernel(dev.queue, k, 2, nullptr, ls.global, ls.local, 0, nullptr, nullptr);
  if (s == CL_SUCCESS) s = clFinish(dev.queue);
  out.status = s;
  res.read(dev, out.res);
  if (twin) {
    out.residues.resize((size_t)n * 4u);
    resid.read(dev, out.residues.data());
  }
  clReleaseKernel(k);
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
