// Device sieve throughput: the sieve alone (candidates sieved per second of
// wall-clock time and per CPU-second of the process) for several depths, and
// whole classes through sieve + device-fed kernel against the fed kernel alone
// on the same survivors.
//
//   device_sieve_bench [--quick] [--vector 16] [--primes 5000,20000,...] [--launch N] [--segment-kib K]
//                      [--groups G] [--group-size L] [--feed-items N] [--exp P,Q,... --bits B] [--share S]
//                      [--file A.cl --file B.cl]
//
// Each --file (default: the assembled kernel file) is measured in turn for
// every depth, so two kernel versions compare under the same machine load.
//
// The class is the first live class of M(exp) from 2^bits to 2^(bits+1), cut to
// the figure's length. Each exponent (by default 26, 33, 40 and 63 bits) sieves
// as many candidates as the first one's class holds, in turn for every depth;
// where its bit level holds fewer k, the sieve runs on past the level (its cost
// per k does not depend on the level) and the kernel figures are left out. Rates are in M candidates/s: `sieved` counts
// the k range covered (what the progress line's GHz-days credit), `tested` the survivors.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

using bench::cpu_s;
using bench::now_s;

std::vector<uint64_t> parse_list(const char* s) {
  std::vector<uint64_t> v;
  for (const char* p = s; *p;) {
    v.push_back(std::strtoull(p, nullptr, 10));
    p = std::strchr(p, ',');
    if (!p) break;
    p++;
  }
  return v;
}

struct timing {
  double wall = 0, cpu = 0;
};

template <class F>
timing timed(F&& f) {
  double t0 = now_s(), c0 = cpu_s();
  f();
  return {now_s() - t0, cpu_s() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> exps = {66362159u, 4304388637ull, 824633720837ull, 6917529027641081903ull};
  uint32_t vector = 16, launch = 1u << 24, segment_kib = 0, groups = 0, group_size = 0, feed_items = 0;
  int bits = 62, runs = 3;
  double class_share = 1.0;  // of the first live class
  std::vector<uint64_t> depths = {2000, 5000, 10000, 20000, 40000, 80000};
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? argv[++i] : (char*)"0"; };
    if (a == "--vector")
      vector = std::atoi(next());
    else if (a == "--primes")
      depths = parse_list(next());
    else if (a == "--launch")
      launch = std::atoi(next());
    else if (a == "--segment-kib")
      segment_kib = std::atoi(next());
    else if (a == "--groups")
      groups = std::atoi(next());
    else if (a == "--group-size")
      group_size = std::atoi(next());
    else if (a == "--feed-items")
      feed_items = std::atoi(next());
    else if (a == "--exp")
      exps = parse_list(next());
    else if (a == "--bits")
      bits = std::atoi(next());
    else if (a == "--share")
      class_share = std::atof(next());
    else if (a == "--file")
      files.push_back(next());
    else if (a == "--quick")
      runs = 1;
    else {
      std::fprintf(stderr, "usage: see the head of %s\n", __FILE__);
      return 1;
    }
  }

  clh::device& dev = clh::shared_device();
  if (!dev.ok()) {
    std::fprintf(stderr, "OpenCL: %s\n", dev.error.c_str());
    return 1;
  }
  if (files.empty()) files.push_back(KORVIX_KERNEL_FILE);
  std::vector<std::unique_ptr<clh::program>> progs;
  for (const std::string& f : files) {
    kernel_variant variant;
    variant.vector_size = static_cast<int>(vector);
    variant.optimize = false;
    progs.push_back(std::make_unique<clh::program>(dev, clh::read_text(f), build_options(variant)));
    if (!progs.back()->ok()) {
      std::fprintf(stderr, "build of %s failed:\n%s\n", f.c_str(), progs.back()->log.c_str());
      return 1;
    }
  }

  // the first live class of the range (k mod 4620 decides; 3, 5, 7, 11 and +-1 mod 8)
  auto first_live = [&](uint64_t exp, uint64_t* k_max) {
    const long double kmin_f = std::ldexp(1.0L, bits - 1) / exp, kmax_f = std::ldexp(1.0L, bits) / exp;
    const uint64_t k_min = static_cast<uint64_t>(kmin_f) / 4620 * 4620;
    *k_max = static_cast<uint64_t>(kmax_f);
    for (uint32_t c = 0; c < 4620; c++) {
      uint64_t k = k_min + c;
      if (k == 0) continue;
      bool dead = false;
      for (uint32_t q : {3u, 5u, 7u, 11u})
        if ((2 * (k % q) * (exp % q) + 1) % q == 0) dead = true;
      uint64_t r8 = (2 * (k % 8) * (exp % 8) + 1) % 8;
      if (r8 == 3 || r8 == 5) dead = true;
      if (!dead) return k;
    }
    return k_min;
  };
  uint64_t k_max0 = 0;
  const uint64_t k_first0 = first_live(exps[0], &k_max0);
  const uint64_t class_n = static_cast<uint64_t>(device_sieve_class_size(k_first0, k_max0) * class_share);

  uint32_t zero[32] = {0};
  clh::buffer res(dev, sizeof zero, zero);

  for (uint64_t exp : exps)
    std::printf("# M%llu 2^%d-2^%d, class k_first %llu with %llu candidates, VectorSize %u, kernel %s\n",
                (unsigned long long)exp, bits, bits + 1, (unsigned long long)first_live(exp, &k_max0),
                (unsigned long long)class_n, vector, bits < 64 ? "korvix_cl_63_gs" : "barrett15_75_gs");
  for (uint64_t depth64 : depths)
    for (uint64_t exp : exps)
      for (size_t file = 0; file < files.size(); file++) {
        const uint32_t depth = static_cast<uint32_t>(depth64);
        uint64_t k_max = 0;
        const uint64_t k_first = first_live(exp, &k_max);
        // the kernel only on candidates inside its bit level
        const bool in_level = k_first + 4620 * (class_n - 1) <= k_max;
        device_fed_kernel fed;
        fed.shape = kernel_variant{}.shape;  // the programs' build above
        fed.exp = exp;
        fed.res = res.mem();
        fed.deep = bits + 1 > 64;
        clh::program& prog = *progs[file];
        cl_int st;
        fed.kernel = prog.kernel(factor_kernel_name(FEED_DEVICE), &st);
        if (st != CL_SUCCESS) {
          std::fprintf(stderr, "no fed kernel (%d)\n", st);
          return 1;
        }
        device_sieve_config cfg = device_sieve_defaults(dev.id, depth, launch, vector);
        if (segment_kib) cfg.segment_bits = segment_kib * 8192;
        if (groups) cfg.groups = groups;
        if (group_size) cfg.group_size = group_size;
        if (feed_items) cfg.feed_items = feed_items;
        device_sieve ds;
        std::string err;
        if (!ds.init(dev.context(), dev.id, dev.queue(), prog.handle(), cfg, &err) || !ds.set_exponent(exp, &err)) {
          std::fprintf(stderr, "device sieve: %s\n", err.c_str());
          return 1;
        }
        const uint32_t one = static_cast<uint32_t>(std::min<uint64_t>(launch, class_n));
        // drivers may compile a kernel at its first launch: not part of any figure
        if (!ds.run_class(fed, k_first, one, &err)) {
          std::fprintf(stderr, "run_class: %s\n", err.c_str());
          return 1;
        }

        // the sieve alone: back-to-back launches over the class
        std::vector<double> sw, sc;
        uint64_t survivors = 0;
        double lanes = 0;
        for (int r = 0; r < runs; r++) {
          const uint64_t n_launches = device_sieve_launches(class_n, launch);
          timing t = timed([&]() {
            cl_event last = nullptr;
            for (uint64_t l = 0; l < n_launches; l++) {
              uint64_t first = l * launch;
              uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(launch, class_n - first));
              cl_event done = nullptr;
              ds.enqueue_sieve(k_first + 4620 * first, len, 0, {last}, &done, &err);
              if (last) clReleaseEvent(last);
              last = done;
              clFlush(dev.queue());
            }
            clWaitForEvents(1, &last);
            clReleaseEvent(last);
          });
          sw.push_back(class_n / t.wall / 1e6);
          sc.push_back(class_n / t.cpu / 1e6);
        }
        // survivors of one launch (the last one run above is the class's last; run the first again)
        {
          cl_event done = nullptr;
          ds.enqueue_sieve(k_first, one, 0, {}, &done, &err);
          clWaitForEvents(1, &done);
          clReleaseEvent(done);
          std::vector<uint32_t> table = ds.read_survivors(0, &err);
          survivors = table.size();
          // A kernel reading the bit array itself would give each work item a
          // fixed window of candidates and need ceil(survivors / lanes) vectors
          // for it: the share of lanes that would hold a candidate, at the best
          // window (a multiple of the vector width).
          std::sort(table.begin(), table.end());
          for (uint32_t window = vector; window <= 64 * vector; window *= 2) {
            uint64_t vectors = 0;
            size_t at = 0;
            for (uint64_t w0 = 0; w0 < one; w0 += window) {
              size_t from = at;
              while (at < table.size() && table[at] < w0 + window) at++;
              vectors += (at - from + vector - 1) / vector;
            }
            lanes = std::max(lanes, static_cast<double>(survivors) / (static_cast<double>(vectors) * vector));
          }
        }
        const double kept = static_cast<double>(survivors) / one;

        // the fed kernel alone on the first launch's survivors, again and again
        std::vector<double> kw, kc;
        for (int r = 0; in_level && r < runs; r++) {
          const uint64_t reps = std::max<uint64_t>(1, class_n / one);
          timing t = timed([&]() {
            factor_args a;
            a.exp = fed.exp;
            a.k_base = encode_k_base(k_first);
            a.k_tab = ds.survivors(0);
            a.res = res.mem();
            a.ctrl = ds.control(0);
            plan_fed_launch(&a, fed.shape, one);
            if (bind_factor_args(fed.kernel, a) != 0) std::exit(1);
            size_t global = cfg.feed_items, local = cfg.feed_group;
            cl_event last = nullptr;
            for (uint64_t l = 0; l < reps; l++) {
              cl_event done = nullptr;
              clEnqueueNDRangeKernel(dev.queue(), fed.kernel(), 1, nullptr, &global, local ? &local : nullptr,
                                     last ? 1 : 0, last ? &last : nullptr, &done);
              if (last) clReleaseEvent(last);
              last = done;
              clFlush(dev.queue());
            }
            clWaitForEvents(1, &last);
            clReleaseEvent(last);
          });
          kw.push_back(reps * survivors / t.wall / 1e6);
          kc.push_back(reps * survivors / t.cpu / 1e6);
        }

        // sieve + kernel over the whole class
        std::vector<double> ew, ec;
        for (int r = 0; in_level && r < runs; r++) {
          timing t = timed([&]() {
            if (!ds.run_class(fed, k_first, class_n, &err)) std::fprintf(stderr, "run_class: %s\n", err.c_str());
          });
          ew.push_back(class_n * kept / t.wall / 1e6);
          ec.push_back(class_n * kept / t.cpu / 1e6);
        }
        if (files.size() > 1) std::printf("%s: ", files[file].c_str());
        if (!in_level) {
          std::printf(
              "p %llu primes %6u segment %4u KiB groups %3u x %3u launch %9u kept %.3f | sieve %7.1f M/s wall "
              "%7.1f M/cpu-s | kernel: fewer k than this in 2^%d-2^%d\n",
              (unsigned long long)exp, depth, cfg.segment_bits / 8192, cfg.groups, cfg.group_size, launch, kept,
              median(sw), median(sc), bits, bits + 1);
          std::fflush(stdout);
          continue;
        }
        const double sieve_w = median(sw), kern_w = median(kw), both_w = median(ew);
        // time shares per survivor: sieve 1/(sieve rate * kept), kernel 1/kernel rate
        const double share = (1.0 / (sieve_w * kept)) / (1.0 / (sieve_w * kept) + 1.0 / kern_w);
        std::printf(
            "p %llu primes %6u segment %4u KiB groups %3u x %3u launch %9u kept %.3f | sieve %7.1f M/s wall %7.1f "
            "M/cpu-s | "
            "kernel alone %6.1f tested/s wall %6.1f /cpu-s | sieve+kernel %6.1f tested/s wall (%.2f of kernel) "
            "%6.1f /cpu-s, %7.1f M k/s covered | sieve share %.0f%% | lanes used reading bits %.2f\n",
            (unsigned long long)exp, depth, cfg.segment_bits / 8192, cfg.groups, cfg.group_size, launch, kept, sieve_w,
            median(sc), kern_w, median(kc), both_w, both_w / kern_w, median(ec), both_w / kept, 100 * share, lanes);
        std::fflush(stdout);
      }
  return 0;
}
