// Kernel throughput: candidates per second of wall-clock time and per CPU
// second of the whole process, launched the way the per-class pass launches
// (full blocks of threads_per_grid candidates, several blocks in flight on an
// out-of-order queue). With --peer PATH the measuring peer runs in the same
// process run and every line carries the ratio to the targets.
//
//   kernel_bench [--quick] [--peer PATH] [--vector 16] [--kernel NAME] [--grid 2097152] [--streams 4]
//                [--small-exp] [--tpb N] [--file A.cl --file B.cl] [--form mersenne|wagstaff|both]
//                [--exp P,Q,...]
//
// Each --file is measured in turn on every line's case, so two kernel
// versions compare side by side under the same machine load. --form both
// builds the kernels for 2^p - 1 and for (2^p + 1)/3 and measures the two
// on every case run by run in turn; each line pair ends with the ratio of the
// second form's median to the first's.
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench_clock.hpp"
#include "common/prime64.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

// A label and a bit level it runs at; every label runs the host-fed kernel,
// so the lines differ in the bit level only (the labels keep the lines
// comparable with older figures).
struct bench_case {
  const char* kernel;
  int bits;         // bit level of the candidates
  bool three_limb;  // measured against the peer's mont128 (else mont64)
};

const bench_case kCases[] = {
    {"korvix_cl_63", 63, false},       {"korvix_cl_71", 70, true},        {"korvix_cl_barrett72", 70, true},
    {"korvix_cl_barrett79", 70, true}, {"korvix_cl_barrett79", 78, true}, {"korvix_cl_barrett92", 70, true},
    {"korvix_cl_barrett92", 88, true}, {"barrett15_75", 70, true},        {"korvix_cl_barrett79_ns", 70, true},
    {"barrett15_60", 57, false},
};

using bench::cpu_s;
using bench::now_s;

struct rate {
  double wall = 0, cpu = 0;  // M candidates per second
  uint64_t candidates = 0;
};

// Runs blocks of `grid` candidates with `streams` in flight for at least
// `seconds`; k_base advances block by block like a class pass.
rate measure(clh::device& dev, cl::Kernel& k, kernel_shape shape, const bench_case& bc, uint64_t p, int vector,
             uint32_t grid, int streams, uint32_t max_threads_per_block, double seconds) {
  // f = (1.25 ... 1.75) * 2^bits: offsets like sieve survivors (gaps of 1 to
  // 22), wrapped into the window that keeps f inside the bit level. The cost
  // of a candidate does not depend on its offset, only on its size.
  long double unit = 4620.0L * 2.0L * p;
  long double window = 0.5L * (long double)(1ull << 40) * (long double)(1ull << (bc.bits - 40)) / unit;
  // a wide exponent leaves few k in a bit level: the offsets then repeat,
  // which costs the same per candidate
  uint32_t wrap = window > 4e9L ? 4000000000u : window < 1.0L ? 1u : (uint32_t)window;
  std::vector<uint32_t> tab(grid);
  uint32_t x = 0;
  for (uint32_t i = 0; i < grid; i++) {
    tab[i] = x;
    x = (uint32_t)((x + 1ull + (i * 2654435761u >> 27) % 22) % wrap);
  }
  std::vector<std::unique_ptr<clh::buffer>> ktab;
  for (int s = 0; s < streams; s++) ktab.emplace_back(new clh::buffer(dev, grid * 4u, tab.data()));
  uint32_t zero[32] = {0};
  clh::buffer res(dev, sizeof zero, zero);
  clh::buffer ctrl(dev, 16, zero);

  long double f0 = 1.25L * (long double)(1ull << 40) * (long double)(1ull << (bc.bits - 40));
  uint64_t k_base = (uint64_t)(f0 / (2.0L * p));
  factor_args a;
  a.exp = p;
  a.res = res.mem();
  a.ctrl = ctrl.mem();
  const uint32_t n_max = *std::max_element(tab.begin(), tab.end());
  clh::launch_size ls = clh::block_launch_size(grid, vector, max_threads_per_block);

  std::vector<cl_event> ev(streams, nullptr);
  uint64_t blocks = 0;
  double t0 = now_s(), c0 = cpu_s();
  for (int s = 0;; s = (s + 1) % streams) {
    if (ev[s]) {
      clWaitForEvents(1, &ev[s]);
      clReleaseEvent(ev[s]);
      ev[s] = nullptr;
      if (now_s() - t0 >= seconds) break;
    }
    // every argument on every launch, as the program binds them
    a.k_base = encode_k_base(k_base);
    a.k_tab = ktab[s]->mem();
    plan_launch(&a, shape, n_max, NO_CHECK_ENTRY);
    if (bind_factor_args(k, a) != 0) std::exit(1);
    if (clEnqueueNDRangeKernel(dev.queue(), k(), 2, nullptr, ls.global, ls.local, 0, nullptr, &ev[s]) != CL_SUCCESS) {
      std::fprintf(stderr, "enqueue failed\n");
      std::exit(1);
    }
    clFlush(dev.queue());
    blocks++;
  }
  for (cl_event e : ev)
    if (e) {
      clWaitForEvents(1, &e);
      clReleaseEvent(e);
    }
  double wall = now_s() - t0, cpu = cpu_s() - c0;
  rate r;
  r.candidates = blocks * grid;
  r.wall = r.candidates / wall / 1e6;
  r.cpu = r.candidates / cpu / 1e6;
  return r;
}

struct peer_rate {
  double wall = 0, cpu = 0;
};

// The factors of M(p) are 2kp + 1 > 2p: a bit level at or below p's bit length
// plus one holds none.
bool level_holds_factors(int bits, uint64_t p) {
  int pb = 64 - __builtin_clzll(p);
  return bits > pb + 1;
}

peer_rate run_peer(const std::string& path, const std::string& args) {
  peer_rate r;
  std::string cmd = path + " " + args;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::printf("peer: %s", line);
    const char* m = std::strstr(line, "median=");
    const char* c = std::strstr(line, "per_cpu_s=");
    if (m) r.wall = std::atof(m + 7);
    if (c) r.cpu = std::atof(c + 10);
  }
  pclose(f);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string peer, only_kernel;
  std::vector<std::string> files;
  uint32_t tpb_override = 0;  // work-group size in place of max_work_item_sizes[0]
  std::vector<int> vectors = {1, 2, 4, 8, 16};
  uint32_t grid = 1u << 21;
  int streams = 4, runs = 3;
  double seconds = 1.0;
  bool small_exp = false;
  std::vector<factor_residue> forms = {factor_residue::one};
  std::vector<uint64_t> exps_given;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--peer" && i + 1 < argc)
      peer = argv[++i];
    else if (a == "--vector" && i + 1 < argc)
      vectors = {std::atoi(argv[++i])};
    else if (a == "--kernel" && i + 1 < argc)
      only_kernel = argv[++i];
    else if (a == "--grid" && i + 1 < argc)
      grid = (uint32_t)std::atoi(argv[++i]);
    else if (a == "--streams" && i + 1 < argc)
      streams = std::atoi(argv[++i]);
    else if (a == "--tpb" && i + 1 < argc)
      tpb_override = (uint32_t)std::atoi(argv[++i]);
    else if (a == "--file" && i + 1 < argc)
      files.push_back(argv[++i]);
    else if (a == "--small-exp")
      small_exp = true;
    else if (a == "--form" && i + 1 < argc) {
      const std::string f = argv[++i];
      if (f == "mersenne")
        forms = {factor_residue::one};
      else if (f == "wagstaff")
        forms = {factor_residue::minus_one};
      else if (f == "both")
        forms = {factor_residue::one, factor_residue::minus_one};
      else {
        std::fprintf(stderr, "--form: mersenne, wagstaff or both\n");
        return 1;
      }
    } else if (a == "--exp" && i + 1 < argc) {
      for (const char* t = argv[++i]; *t;) {
        char* end = nullptr;
        exps_given.push_back(std::strtoull(t, &end, 10));
        if (end == t) break;
        t = *end == ',' ? end + 1 : end;
      }
    } else if (a == "--quick") {
      runs = 1;
      seconds = 0.5;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--peer PATH] [--vector V] [--kernel NAME] [--grid N] [--streams S] "
                   "[--small-exp] [--tpb N] [--file PATH]... [--form mersenne|wagstaff|both] [--exp P,Q,...]\n",
                   argv[0]);
      return 1;
    }
  }

  clh::device& dev = clh::shared_device();
  if (!dev.ok()) {
    std::fprintf(stderr, "OpenCL: %s\n", dev.error.c_str());
    return 2;
  }
  size_t sizes[3] = {0, 0, 0};
  clGetDeviceInfo(dev.id, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof sizes, sizes, nullptr);
  uint32_t tpb = tpb_override ? tpb_override : (uint32_t)sizes[0];
  char dname[256] = {0};
  clGetDeviceInfo(dev.id, CL_DEVICE_NAME, sizeof dname - 1, dname, nullptr);
  std::printf("device: %s, max_threads_per_block %u, grid %u, streams %d, %d run(s) of %.1f s, median shown\n", dname,
              tpb, grid, streams, runs, seconds);

  // 26 bits beside primes of 32, 33, 40 and 63 bits: a candidate's cost
  // should grow with the exponent's bit length only
  std::vector<uint64_t> exps = {66362159u, 3321928703u, 4304388637ull, 824633720837ull, 6917529027641081903ull};
  if (!exps_given.empty()) exps = exps_given;
  for (uint64_t p : exps)
    if (!is_prime_u64(p)) {
      std::fprintf(stderr, "exponent %llu is not prime\n", (unsigned long long)p);
      return 1;
    }
  // the peer at each bit level and exponent measured, mont64 below 2^64 and mont128 above
  std::map<std::tuple<bool, int, uint64_t>, peer_rate> peers;
  if (!peer.empty())
    for (const bench_case& bc : kCases)
      for (uint64_t p : exps) {
        if (!level_holds_factors(bc.bits, p)) continue;
        auto key = std::make_tuple(bc.three_limb, bc.bits, p);
        if (peers.count(key) || (!only_kernel.empty() && only_kernel != bc.kernel)) continue;
        peers[key] = run_peer(peer, std::string("bench ") + (bc.three_limb ? "1 " : "0 ") + std::to_string(bc.bits) +
                                        " " + std::to_string(p) + " 5");
      }

  if (files.empty()) files.push_back(KORVIX_KERNEL_FILE);
  for (int v : vectors) {
    kernel_variant variant;
    variant.vector_size = v;
    variant.small_exp = small_exp;
    variant.optimize = false;
    variant.shape = device_shape(dev.id);
    // by file, then by form
    std::vector<std::vector<std::unique_ptr<clh::program>>> progs;
    for (const std::string& file : files) {
      progs.emplace_back();
      for (factor_residue form : forms) {
        variant.residue = form;
        progs.back().emplace_back(new clh::program(dev, clh::read_text(file), build_options(variant)));
        if (!progs.back().back()->ok()) {
          std::fprintf(stderr, "%s: build failed (%d): %s\n", file.c_str(), progs.back().back()->status,
                       progs.back().back()->log.c_str());
          return 1;
        }
      }
    }
    for (const bench_case& bc : kCases) {
      if (!only_kernel.empty() && only_kernel != bc.kernel) continue;
      for (uint64_t p : exps)
        for (size_t fi = 0; fi < files.size(); fi++) {
          if (!level_holds_factors(bc.bits, p)) {
            std::printf("kernel=%-22s V=%-2d p=%-10llu bits=%d none: every factor is above 2^%d\n", bc.kernel, v,
                        (unsigned long long)p, bc.bits, bc.bits);
            continue;
          }
          std::vector<cl::Kernel> ks;
          for (auto& prog : progs[fi]) {
            cl_int st;
            ks.push_back(prog->kernel(factor_kernel_name(FEED_HOST), &st));
            if (st != CL_SUCCESS) {
              std::fprintf(stderr, "no kernel %s in %s\n", factor_kernel_name(FEED_HOST), files[fi].c_str());
              return 1;
            }
            measure(dev, ks.back(), variant.shape, bc, p, v, grid, streams, tpb,
                    0.2);  // warm-up: compile and first touch
          }
          // the forms' runs in turn, so each sees the same machine load
          std::vector<std::vector<rate>> rs(ks.size());
          for (int i = 0; i < runs; i++)
            for (size_t fo = 0; fo < ks.size(); fo++)
              rs[fo].push_back(measure(dev, ks[fo], variant.shape, bc, p, v, grid, streams, tpb, seconds));
          std::vector<rate> medians;
          for (size_t fo = 0; fo < ks.size(); fo++) {
            std::sort(rs[fo].begin(), rs[fo].end(), [](const rate& a, const rate& b) { return a.wall < b.wall; });
            rate m = rs[fo][rs[fo].size() / 2];
            std::sort(rs[fo].begin(), rs[fo].end(), [](const rate& a, const rate& b) { return a.cpu < b.cpu; });
            m.cpu = rs[fo][rs[fo].size() / 2].cpu;
            medians.push_back(m);
            if (files.size() > 1) std::printf("file=%s ", files[fi].c_str());
            if (forms.size() > 1 || forms[0] != factor_residue::one)
              std::printf("form=%s ", forms[fo] == factor_residue::one ? "M" : "W");
            std::printf(
                "kernel=%-22s V=%-2d p=%-10llu bits=%d grid=%u streams=%d candidates=%llu wall=%.2f M/s cpu=%.2f "
                "M/cpu-s",
                bc.kernel, v, (unsigned long long)p, bc.bits, grid, streams, (unsigned long long)m.candidates, m.wall,
                m.cpu);
            peer_rate pr = peers[std::make_tuple(bc.three_limb, bc.bits, p)];
            // kernels 2 and 8 have no target; their ratios are shown all the same
            if (pr.cpu > 0)
              std::printf(" cpu/(3*peer)=%.2f wall/(2*peer)=%.2f", m.cpu / (3 * pr.cpu), m.wall / (2 * pr.wall));
            if (fo > 0) std::printf(" W/M wall=%.3f cpu=%.3f", m.wall / medians[0].wall, m.cpu / medians[0].cpu);
            std::printf("\n");
          }
          std::fflush(stdout);
        }
    }
  }
  return 0;
}
