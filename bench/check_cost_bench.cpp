// What the residue check costs a class: the factoring kernels launched with
// tag 0 (no check) and with a tag, in rounds that take the modes in turn so
// that each round's batches see the same machine load, and the host's own
// part (the read of a launch's check slot, the recomputation of its residue)
// timed apart. Figures are per launch, at the launch shapes the per-class
// pass uses, per second of wall-clock time and per CPU-second of the whole
// process (every driver thread); a class is a run of such launches plus a
// write and a read of RES that are the same with or without the check, so a
// launch's share is the class's.
//
//   check_cost_bench [--exp P] [--bits B,B,...] [--feed host|device|both] [--rounds R] [--launches L]
//                    [--grid N] [--streams S] [--vector V] [--sieve-primes N] [--gpu-sieve-primes N]
//                    [--gpu-sieve-size MI] [--class-launches C] [--class-batch N] [--host-sieve]
//
// A case is a feed and a bit level B: the first live class of M(P) with f
// from 2^B to 2^(B+1). Host-fed, each launch takes a block of `grid`
// survivors of the host sieve, `streams` launches in flight (the same block
// again and again, or with --host-sieve each launch the class's next block,
// sieved on the host thread before it as in the pass):
//   untagged  tag 0, as a launch without the check;
//   tagged    a tag, the slot not read (the kernels' part alone);
//   checked   the pass's own check (opencl/check_reads, with the records
//             the pass keeps): launch j of a class checks into slot j mod
//             16, one read takes eight slots behind their kernels, the copy
//             of a launch that reuses a slot waits for that read, the reads
//             are polled, and the launches after the last read are decided
//             from the read of RES at the class's end;
//   read each a tag, each launch's slot read behind its kernel and decided
//             when its stream comes round (the pass before);
// the batch's launches making classes of the class's launches (or the
// batch's, when the class is longer), each between a write and a read of RES
// in every mode;
// and in rounds of their own untagged against a build of the kernel file
// without the check's code (no entry hash, compare or write), which a launch
// with tag 0 still runs in part. The device feed's kernel rounds take that
// build as a third mode.
// Device-fed, the fed kernel runs on one launch's survivors of the device
// sieve, four launches in flight (kernel untagged / tagged), and in rounds of
// their own whole runs of the device sieve over `class-launches` launches of
// the class, each between a write and a read of RES as in the pass, repeated
// up to `class-batch` launches a batch (class unchecked / checked, the
// pass's own check as above),
// give the class's time per launch with the sieve in it and the whole check
// measured directly.
//
// Each batch of a mode is L launches from an idle queue to an idle queue. A
// round is one batch of every mode, the rounds taking the modes in every
// order in turn. The ratio of a mode to the first is taken within each
// round; its median and quartiles are shown, with the half-width of a 95%
// interval of the median (1.96 * 1.2533 * IQR / 1.349 / sqrt(rounds)) as the
// resolution.
//
// The host's part: host-fed, checked against tagged within each round (the
// read and the decision where the pass has them); its decision on each
// checked launch, timed on the host thread where the launch loop makes it,
// and the read's enqueue and wait there; a read on an idle device for
// reference. Device-fed, the host's part is estimated from the decision and
// the idle read (the reads run inside the device sieve's launch sequence),
// counted as if it overlapped nothing.
//
// Every checked launch must match: a mismatch ends the run with status 3,
// so a figure for the check is never one of a check that did not run.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/class_layout.hpp"
#include "common/gpu_types.hpp"
#include "common/primes.hpp"
#include "common/result_layout.hpp"
#include "common/run_state.hpp"
#include "engine/residue_check.hpp"
#include "engine/sieve.hpp"
#include "opencl/check_reads.hpp"
#include "opencl/device_sieve.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"
#include "support/cl_harness.hpp"

namespace {

double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// every thread of the process, to the nanosecond (getrusage's split into
// user and system time moves in clock ticks)
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU time of the calling thread: the host's own share of the check, apart
// from what the driver's threads spend meanwhile.
double thread_cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<uint64_t> parse_list(const char* s) {
  std::vector<uint64_t> v;
  for (const char* p = s; *p;) {
    char* end = nullptr;
    v.push_back(std::strtoull(p, &end, 10));
    if (end == p || *end != ',') break;
    p = end + 1;
  }
  return v;
}

void fail(const char* what, cl_int st) {
  std::fprintf(stderr, "%s failed (OpenCL status %d)\n", what, st);
  std::exit(1);
}

void check_cl(cl_int st, const char* what) {
  if (st != CL_SUCCESS) fail(what, st);
}

void wait_release(cl_event* e) {
  if (*e == nullptr) return;
  check_cl(clWaitForEvents(1, e), "waiting for a launch");
  clReleaseEvent(*e);
  *e = nullptr;
}

// The kernel file without the check's code: no entry hash, no compare, no
// write, what a launch would cost with no check in the kernels at all (a
// launch with tag 0 still runs the compare with the launch's checked entry). Empty when the
// file no longer has the lines this takes out.
std::string without_check_code(std::string src) {
  const std::pair<std::string, std::string> cuts[] = {
      {"if (check / VECTOR_SIZE == g) k_check_write(", "if (0) k_check_write("},
      {"check = k_check_entry(plan.s3, stored);", "check = K_NO_CHECK;"},
  };
  for (const auto& c : cuts) {
    int n = 0;
    for (size_t at = src.find(c.first); at != std::string::npos; at = src.find(c.first, at + c.second.size())) {
      src.replace(at, c.first.size(), c.second);
      n++;
    }
    if (n == 0) return std::string();
  }
  return src;
}

// Tags as the pass draws them: a running count above the slot, never 0.
struct tag_source {
  uint32_t count = 0;
  uint32_t next(uint32_t slot) {
    count = (count + 1) & 0x0FFFFFFFu;
    if (count == 0) count = 1;
    return count << 4 | slot;
  }
};

// The host's decisions on the checked launches, timed where the pass makes
// them: each one a new candidate, with the caches and the branch predictor as
// the launch loop leaves them (the same few records decided over and over in
// a loop of their own took a third of the time).
struct checker {
  uint64_t matched = 0;
  double cpu = 0;  // the host thread's, over all decisions
  void decide(const check_launch& launch, const uint32_t* words) {
    const double c0 = thread_cpu_now();
    const check_result r = check_record(launch, words);
    cpu += thread_cpu_now() - c0;
    if (r.outcome != check_outcome::match) {
      std::fprintf(stderr, "a launch's check failed (outcome %d, k %llu, expected %s, seen %s)\n",
                   static_cast<int>(r.outcome), static_cast<unsigned long long>(r.k), check_expected_text(r).c_str(),
                   check_seen_text(r).c_str());
      std::exit(3);
    }
    matched++;
  }
  double per_launch() const { return matched ? cpu / static_cast<double>(matched) : 0; }
};

struct sample {
  double wall = 0, cpu = 0;  // seconds per launch
};

struct mode {
  std::string name;
  std::function<uint64_t()> batch;  // runs one batch, returns its launches
  std::vector<sample> runs;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

struct ratio_stats {
  double median = 0, q1 = 0, q3 = 0, half95 = 0;
};

ratio_stats ratios(const std::vector<sample>& a, const std::vector<sample>& b, bool cpu) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) r.push_back(cpu ? a[i].cpu / b[i].cpu : a[i].wall / b[i].wall);
  ratio_stats s;
  s.median = quantile(r, 0.5);
  s.q1 = quantile(r, 0.25);
  s.q3 = quantile(r, 0.75);
  s.half95 = 1.96 * 1.2533 * (s.q3 - s.q1) / 1.349 / std::sqrt(static_cast<double>(r.size()));
  return s;
}

double median_of(const std::vector<sample>& v, bool cpu) {
  std::vector<double> x;
  for (const sample& s : v) x.push_back(cpu ? s.cpu : s.wall);
  return quantile(x, 0.5);
}

// One batch of every mode per round, the rounds taking the modes in every
// order in turn, so that each mode follows each other one as often: what ran
// just before a batch (the caches, the driver's threads it finds) showed as
// a difference of its own when the order was a fixed rotation.
void interleave(std::vector<mode>& modes, int rounds) {
  for (mode& m : modes) m.batch();  // warm-up: first touches, the driver's compile
  std::vector<size_t> order(modes.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<std::vector<size_t>> orders;
  do orders.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  for (int r = 0; r < rounds; r++)
    for (size_t j : orders[static_cast<size_t>(r) % orders.size()]) {
      mode& m = modes[j];
      const double w0 = wall_now(), c0 = cpu_now();
      const uint64_t n = m.batch();
      sample s;
      s.wall = (wall_now() - w0) / static_cast<double>(n);
      s.cpu = (cpu_now() - c0) / static_cast<double>(n);
      m.runs.push_back(s);
    }
}

void print_modes(const std::vector<mode>& modes, size_t base) {
  for (size_t j = 0; j < modes.size(); j++) {
    const mode& m = modes[j];
    std::printf("  %-16s %9.3f ms wall %9.3f ms cpu per launch", m.name.c_str(), 1e3 * median_of(m.runs, false),
                1e3 * median_of(m.runs, true));
    if (j != base) {
      const ratio_stats w = ratios(m.runs, modes[base].runs, false), c = ratios(m.runs, modes[base].runs, true);
      std::printf(" | /%s wall %.4f (IQR %.4f-%.4f, +-%.4f) cpu %.4f (IQR %.4f-%.4f, +-%.4f)", modes[base].name.c_str(),
                  w.median, w.q1, w.q3, w.half95, c.median, c.q1, c.q3, c.half95);
    }
    std::printf("\n");
  }
}

// The host's part per launch: the read of a check slot on an idle device (in
// the pass it waits on its kernel, which is done by the time the host waits
// on the read), and the host's decision on a slot.
struct host_part {
  double read_wall = 0, read_cpu = 0, read_thread = 0;  // per read: wall, the process's CPU, the host thread's
};

host_part time_slot_read(clh::device& dev, cl_mem res, int reps) {
  uint32_t words[RES_CHECK_SLOT_WORDS];
  std::vector<double> w, c, h;
  for (int r = 0; r < 5; r++) {
    const double w0 = wall_now(), c0 = cpu_now(), h0 = thread_cpu_now();
    for (int i = 0; i < reps; i++) {
      cl_event read = nullptr;
      check_cl(clEnqueueReadBuffer(dev.queue(), res, CL_FALSE, res_check_slot_word(static_cast<uint32_t>(i)) * 4,
                                   sizeof words, words, 0, nullptr, &read),
               "reading a check slot");
      clFlush(dev.queue());
      wait_release(&read);
    }
    w.push_back((wall_now() - w0) / reps);
    c.push_back((cpu_now() - c0) / reps);
    h.push_back((thread_cpu_now() - h0) / reps);
  }
  host_part part;
  part.read_wall = quantile(w, 0.5);
  part.read_cpu = quantile(c, 0.5);
  part.read_thread = quantile(h, 0.5);
  return part;
}

// The first live k at or above k_min (a class of k mod 4620 that can hold factors).
uint64_t first_live_k(uint64_t exp, uint64_t k_min) {
  for (uint64_t k = k_min;; k++) {
    bool dead = k == 0;
    for (uint32_t q : {3u, 5u, 7u, 11u})
      if ((2 * (k % q) * (exp % q) + 1) % q == 0) dead = true;
    const uint64_t r8 = (2 * (k % 8) * (exp % 8) + 1) % 8;
    if (r8 == 3 || r8 == 5) dead = true;
    if (!dead) return k;
  }
}

struct options {
  uint64_t exp = 66362159;
  std::vector<uint64_t> bits = {69, 62};
  bool host = true, device = true;
  int rounds = 72;  // every order of four modes three times
  int launches = 16;
  uint32_t grid = 131072u << 3;  // GridSize 3
  int streams = 4;
  int vector = 16;
  uint32_t sieve_primes = 25000;
  uint32_t gpu_sieve_primes = 10000;
  uint32_t gpu_sieve_size = 32;
  int class_launches = 2;
  int class_batch = 4;                     // launches of a batch of whole runs
  bool host_sieve = false;                 // host feed: each block sieved on the host thread before its launch
  kernel_shape shape = kernel_shape::cpu;  // the build's arithmetic, for the launches' plans
};

// Shares of a class: each part's median ratio less 1, with its resolution.
void print_parts(const char* per, const std::vector<std::pair<std::string, ratio_stats>>& parts) {
  std::printf("  share of a class per %-11s", per);
  for (const auto& p : parts)
    std::printf(" | %s %+.3f%% (+-%.3f%%)", p.first.c_str(), 100 * (p.second.median - 1), 100 * p.second.half95);
  std::printf("\n");
}

struct shares {
  double device = 0, device_half = 0, host = 0, whole = 0, whole_half = 0;
};

void print_share(const char* per, const shares& s) {
  std::printf(
      "  share of a class per %-11s kernels %+.3f%% (+-%.3f%%), host %.4f%%, sum %+.3f%% | measured whole %+.3f%% "
      "(+-%.3f%%)\n",
      per, 100 * s.device, 100 * s.device_half, 100 * s.host, 100 * (s.device + s.host), 100 * s.whole,
      100 * s.whole_half);
}

void host_fed_case(clh::device& dev, const cl::Program& prog, const cl::Program* bare, const options& o, int bits,
                   const host_part& read) {
  const uint64_t exp = o.exp;
  const kernel_shape shape = o.shape;
  const long double two_p = 2.0L * static_cast<long double>(exp);
  const uint64_t k_first = first_live_k(exp, static_cast<uint64_t>(std::ldexp(1.0L, bits) / two_p) + 1);
  const uint64_t k_last = static_cast<uint64_t>(std::ldexp(1.0L, bits + 1) / two_p);
  const uint64_t class_n = device_sieve_class_size(k_first, k_last);

  host_sieve sieve;
  const uint32_t primes = std::min(o.sieve_primes, sieve.primes_below(o.sieve_primes, exp));
  sieve.init_class(primes, exp, k_first);
  std::vector<uint32_t> tab(o.grid);
  sieve.candidates(tab.data(), o.grid, primes);
  const double kept = static_cast<double>(o.grid) / (static_cast<double>(tab.back()) + 1);
  if (tab.back() >= class_n) {
    std::printf("host-fed 2^%d: a block runs past the bit level; skipped\n", bits);
    return;
  }

  cl_int st = CL_SUCCESS;
  cl::Kernel k = cl::Kernel(prog, factor_kernel_name(FEED_HOST), &st);
  cl::Kernel k_bare;
  if (st == CL_SUCCESS && bare != nullptr) k_bare = cl::Kernel(*bare, factor_kernel_name(FEED_HOST), &st);
  check_cl(st, "creating korvix_tf");
  std::vector<std::unique_ptr<clh::buffer>> ktab;
  for (int s = 0; s < o.streams; s++) ktab.emplace_back(new clh::buffer(dev, o.grid * sizeof(uint32_t), tab.data()));
  std::vector<uint32_t> zero(RES_WORDS, 0);
  clh::buffer res(dev, RES_BYTES, zero.data());
  clh::buffer ctrl(dev, 16, zero.data());
  size_t max_group = 0;
  size_t sizes[3] = {0, 0, 0};
  clGetDeviceInfo(dev.id, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof sizes, sizes, nullptr);
  max_group = sizes[0];
  size_t global[2], local[2];
  launch_work_sizes(o.grid, o.vector, launch_group_limit(GPU_CPU, static_cast<uint32_t>(max_group)), global, local);

  tag_source tags;
  checker check;
  // the host thread's CPU for the reads' enqueue, poll and wait, and its wall
  // time in them, over the checked launches of both checked modes
  double read_thread = 0, read_wait = 0;
  uint64_t reads_done[3] = {};  // per check mode: the launches' reads of their own
  // Launch i of a batch keeps its table, k_base, tag and the words read for
  // it at ring place i mod 16 until its check is decided. With --host-sieve every launch gets the
  // class's next block, sieved on the host thread as the pass does it, and
  // the class starts again where it ends.
  constexpr int RING = static_cast<int>(RES_CHECK_SLOTS);
  std::vector<std::vector<uint32_t>> blocks(o.host_sieve ? RING : 0, std::vector<uint32_t>(o.grid));
  std::vector<uint64_t> block_k(RING, k_first);
  std::vector<uint32_t> words(RING * RES_CHECK_SLOT_WORDS), ring_tag(RING, 0);
  uint64_t k_next = k_first;
  sieve.init_class(primes, exp, k_first);
  auto table_of = [&](int r) { return o.host_sieve ? blocks[r].data() : tab.data(); };
  auto decide_ring = [&](int r) {
    check_launch l;
    l.tag = ring_tag[r];
    l.exp = exp;
    l.k_base = block_k[r];
    l.entries = o.grid;
    l.table = table_of(r);
    check.decide(l, &words[static_cast<size_t>(r) * RES_CHECK_SLOT_WORDS]);
  };
  auto timed_wait = [&](cl_event* e) {
    const double w0 = wall_now(), h0 = thread_cpu_now();
    wait_release(e);
    read_wait += wall_now() - w0;
    read_thread += thread_cpu_now() - h0;
  };
  // A class of the pass is at most a batch: the batch's launches make
  // classes of that many launches (the class's own, or the batch's when the
  // class is longer), each ending, in every mode, with the read of all of RES
  // the pass makes at a class's end. Check 0: no read; 1: each launch's slot
  // read behind it into the slot of its stream and decided when the stream
  // comes round again (the pass before); 2: the pass's check itself
  // (opencl/check_reads: launch j of a class checks into slot j mod 16, one
  // read takes eight slots behind their kernels, the copy of a launch that
  // reuses a slot waits for that read, the host keeps the entry each launch
  // checks, and the launches after the last read are decided from the end's
  // read; a class longer than the batch goes on past it, so its last launches
  // are read too).
  const uint64_t live_launches = static_cast<uint64_t>(std::ceil(static_cast<double>(class_n) * kept / o.grid));
  const int class_len = static_cast<int>(std::min<uint64_t>(live_launches, static_cast<uint64_t>(o.launches)));
  const bool class_goes_on = live_launches > static_cast<uint64_t>(o.launches);
  uint32_t rows[RES_CHECK_SLOTS][RES_CHECK_SLOT_WORDS] = {};
  std::vector<check_launch> records(check_reads::RECORDS);
  std::vector<uint32_t> res_words(RES_WORDS);
  auto batch = [&](bool tagged, int check_mode, cl::Kernel& kernel) {
    std::vector<cl_event> write(o.streams, nullptr), run(o.streams, nullptr), rd(o.streams, nullptr);
    std::vector<int> ring_of(o.streams, 0);
    std::unique_ptr<check_reads> reads;
    auto finish = [&](int s) {
      wait_release(&run[s]);
      wait_release(&write[s]);
      if (check_mode == 2) {
        const double w0 = wall_now(), h0 = thread_cpu_now();
        check_cl(reads->poll(false), "polling the check reads");
        read_wait += wall_now() - w0;
        read_thread += thread_cpu_now() - h0;
      }
      if (rd[s] == nullptr) return;
      timed_wait(&rd[s]);
      decide_ring(ring_of[s]);
    };
    for (int i = 0; i < o.launches; i++) {
      const int s = i % o.streams, r = i % RING, c = i % class_len;
      if (c == 0) {
        std::fill(res_words.begin(), res_words.end(), 0u);
        check_cl(
            clEnqueueWriteBuffer(dev.queue(), res.mem(), CL_TRUE, 0, RES_BYTES, res_words.data(), 0, nullptr, nullptr),
            "clearing RES");
        reads.reset(new check_reads(dev.queue(), res.mem(), rows, [&](uint64_t launch, const uint32_t* w, bool) {
          check.decide(records[check_reads::record_of(launch)], w);
        }));
      }
      finish(s);
      if (o.host_sieve) {
        if (k_next > k_last) {
          sieve.init_class(primes, exp, k_first);
          k_next = k_first;
        }
        sieve.candidates(blocks[r].data(), o.grid, primes);
        block_k[r] = k_next;
        k_next += CLASS_STEP * (static_cast<uint64_t>(blocks[r].back()) + 1);
      }
      const cl_event reuse = check_mode == 2 ? reads->reuse_wait(static_cast<uint64_t>(c)) : nullptr;
      check_cl(clEnqueueWriteBuffer(dev.queue(), ktab[s]->mem(), CL_FALSE, 0, o.grid * sizeof(uint32_t), table_of(r),
                                    reuse != nullptr ? 1 : 0, reuse != nullptr ? &reuse : nullptr, &write[s]),
               "writing a block");
      factor_args a;
      a.exp = exp;
      a.k_base = encode_k_base(block_k[r]);
      const uint32_t slot = check_mode == 2 ? check_reads::slot_of(static_cast<uint64_t>(c)) : static_cast<uint32_t>(s);
      ring_tag[r] = tagged ? tags.next(slot) : 0;
      a.k_base.s[3] = ring_tag[r];
      a.k_tab = ktab[s]->mem();
      a.res = res.mem();
      a.ctrl = ctrl.mem();
      // as the pass's launch: the checked entry among all its work items cover
      const uint32_t checked = check_entry(a.k_base, static_cast<uint32_t>(global[0] * global[1]) * o.vector);
      plan_launch(&a, shape, table_of(r)[o.grid - 1], checked);
      if (check_mode == 2) {
        check_launch& l = records[check_reads::record_of(static_cast<uint64_t>(c))];
        l = check_launch();
        l.tag = ring_tag[r];
        l.exp = exp;
        l.k_base = block_k[r];
        l.entries = o.grid;
        l.entry_known = true;
        l.entry = checked;
        l.entry_offset = checked < o.grid ? table_of(r)[checked] : ~0u;
      }
      if (bind_factor_args(kernel, a) != 0) std::exit(1);
      check_cl(clEnqueueNDRangeKernel(dev.queue(), kernel(), 2, nullptr, global, local, 1, &write[s], &run[s]),
               "enqueuing korvix_tf");
      ring_of[s] = r;
      const double w0 = wall_now(), h0 = thread_cpu_now();
      if (check_mode == 1) {
        check_cl(clEnqueueReadBuffer(dev.queue(), res.mem(), CL_FALSE, res_check_slot_word(ring_tag[r]) * 4,
                                     RES_CHECK_SLOT_WORDS * 4, &words[static_cast<size_t>(r) * RES_CHECK_SLOT_WORDS], 1,
                                     &run[s], &rd[s]),
                 "reading a check slot");
        reads_done[1]++;
      } else if (check_mode == 2) {
        const uint64_t before = reads->reads();
        check_cl(reads->launched(static_cast<uint64_t>(c), run[s], c + 1 < class_len || class_goes_on),
                 "reading check slots");
        reads_done[2] += reads->reads() - before;
      }
      read_thread += thread_cpu_now() - h0;
      read_wait += wall_now() - w0;
      clFlush(dev.queue());
      if (c + 1 == class_len || i + 1 == o.launches) {
        // the class's end, as the pass makes it
        for (int t = 0; t < o.streams; t++) finish(t);
        check_cl(
            clEnqueueReadBuffer(dev.queue(), res.mem(), CL_TRUE, 0, RES_BYTES, res_words.data(), 0, nullptr, nullptr),
            "reading RES");
        if (check_mode == 2) {
          check_cl(reads->poll(true), "waiting for the check reads");
          reads->decide_rest(res_words.data());
        }
      }
    }
    return static_cast<uint64_t>(o.launches);
  };
  std::vector<mode> modes;
  modes.push_back({"untagged", [&]() { return batch(false, 0, k); }, {}});
  modes.push_back({"tagged", [&]() { return batch(true, 0, k); }, {}});
  modes.push_back({"checked", [&]() { return batch(true, 2, k); }, {}});
  modes.push_back({"read each", [&]() { return batch(true, 1, k); }, {}});

  const double launches_per_class = std::ceil(static_cast<double>(class_n) * kept / o.grid);
  std::printf(
      "host-fed M%llu f 2^%d-2^%d (%s): class of %llu candidates, %u sieve primes keep %.4f, %.0f launches of %u "
      "(global %zux%zu local %zu, V%d), %d in flight%s; %d rounds of %d launches a mode\n",
      static_cast<unsigned long long>(exp), bits, bits + 1, bits + 1 > 64 ? "three limbs" : "64-bit",
      static_cast<unsigned long long>(class_n), primes, kept, launches_per_class, o.grid, global[0], global[1],
      local[0], o.vector, o.streams, o.host_sieve ? ", each block sieved before its launch" : "", o.rounds, o.launches);
  interleave(modes, o.rounds);
  print_modes(modes, 0);
  // in rounds of their own: the check's code in a launch with tag 0
  std::vector<mode> code_modes;
  if (k_bare() != nullptr) {
    code_modes.push_back({"no check code", [&]() { return batch(false, 0, k_bare); }, {}});
    code_modes.push_back({"untagged", [&]() { return batch(false, 0, k); }, {}});
    interleave(code_modes, o.rounds);
    print_modes(code_modes, 0);
  } else {
    std::printf("  (the kernel file has changed: no build without the check's code)\n");
  }

  const double matched = check.matched ? static_cast<double>(check.matched) : 1.0;
  std::printf(
      "  host per checked launch: decision %.2f us, the reads' enqueue, poll and wait %.1f us of the host thread's "
      "CPU (%.1f us wall); a read on an idle device %.1f us wall %.1f us cpu; %llu launches checked, all matched, "
      "with %llu reads of their own as the pass (%llu a read each)\n",
      1e6 * check.per_launch(), 1e6 * read_thread / matched, 1e6 * read_wait / matched, 1e6 * read.read_wall,
      1e6 * read.read_cpu, static_cast<unsigned long long>(check.matched),
      static_cast<unsigned long long>(reads_done[2]), static_cast<unsigned long long>(reads_done[1]));
  for (bool cpu : {false, true}) {
    std::vector<std::pair<std::string, ratio_stats>> parts = {
        {"kernels (tagged/untagged)", ratios(modes[1].runs, modes[0].runs, cpu)},
        {"host (checked/tagged)", ratios(modes[2].runs, modes[1].runs, cpu)},
        {"whole (checked/untagged)", ratios(modes[2].runs, modes[0].runs, cpu)}};
    if (!code_modes.empty())
      parts.insert(parts.begin(), {"check code at tag 0 (untagged/no check code)",
                                   ratios(code_modes[1].runs, code_modes[0].runs, cpu)});
    if (modes.size() > 3)
      parts.push_back(
          {"whole, a read each launch (" + modes[3].name + "/untagged)", ratios(modes[3].runs, modes[0].runs, cpu)});
    print_parts(cpu ? "CPU-second" : "wall second", parts);
  }
  std::printf("  a class: about %.3f s wall, %.3f CPU-s\n", launches_per_class * median_of(modes[0].runs, false),
              launches_per_class * median_of(modes[0].runs, true));
  // the host sieve's time a block, beside the launch's: which of the two bounds the pass here
  std::vector<double> sieve_s;
  for (int i = 0; i < 9; i++) {
    const double w0 = wall_now();
    sieve.candidates(tab.data(), o.grid, primes);
    sieve_s.push_back(wall_now() - w0);
  }
  std::printf("  the host sieve takes %.2f ms a block on the host thread\n", 1e3 * quantile(sieve_s, 0.5));
  std::fflush(stdout);
}

void device_fed_case(clh::device& dev, const cl::Program& prog, const cl::Program* bare, const options& o, int bits,
                     const host_part& read) {
  const uint64_t exp = o.exp;
  const kernel_shape shape = o.shape;
  const long double two_p = 2.0L * static_cast<long double>(exp);
  const uint64_t k_first = first_live_k(exp, static_cast<uint64_t>(std::ldexp(1.0L, bits) / two_p) + 1);
  const uint64_t k_last = static_cast<uint64_t>(std::ldexp(1.0L, bits + 1) / two_p);
  const uint64_t class_n = device_sieve_class_size(k_first, k_last);

  device_sieve_config cfg =
      device_sieve_defaults(dev.id, o.gpu_sieve_primes, o.gpu_sieve_size << 20, static_cast<uint32_t>(o.vector));
  cfg.deep_primes = device_sieve_deep_primes(o.gpu_sieve_primes);
  device_sieve ds;
  std::string err;
  if (!ds.init(dev.context(), dev.id, dev.queue(), prog(), cfg, &err)) {
    std::fprintf(stderr, "device sieve: %s\n", err.c_str());
    std::exit(1);
  }
  cl_int st = CL_SUCCESS;
  std::vector<uint32_t> zero(RES_WORDS, 0);
  clh::buffer res(dev, RES_BYTES, zero.data());
  device_fed_kernel fed;
  fed.kernel = cl::Kernel(prog, factor_kernel_name(FEED_DEVICE), &st);
  check_cl(st, "creating korvix_tf_gs");
  cl::Kernel k_bare;
  if (bare != nullptr) k_bare = cl::Kernel(*bare, factor_kernel_name(FEED_DEVICE), &st);
  fed.shape = shape;
  fed.exp = exp;
  fed.res = res.mem();
  fed.deep = bits + 1 > 64;
  if (!ds.set_exponent(exp, &err) || !ds.use_depth(fed.deep, &err)) {
    std::fprintf(stderr, "device sieve: %s\n", err.c_str());
    std::exit(1);
  }
  // the class segment the whole runs cover, and one launch's survivors for the kernel alone
  const uint64_t segment = std::min<uint64_t>(class_n, static_cast<uint64_t>(cfg.launch_size) * o.class_launches);
  const uint64_t segment_launches = device_sieve_launches(segment, cfg.launch_size);
  const uint32_t first_len = static_cast<uint32_t>(std::min<uint64_t>(class_n, cfg.launch_size));
  cl_event sieved = nullptr;
  if (!ds.enqueue_sieve(k_first, first_len, 0, {}, &sieved, &err)) {
    std::fprintf(stderr, "device sieve: %s\n", err.c_str());
    std::exit(1);
  }
  wait_release(&sieved);
  const size_t survivors = ds.read_survivors(0, &err).size();

  tag_source tags;
  checker check;
  uint64_t class_reads = 0;  // the checked runs' reads of their own
  // the kernel alone on table 0's survivors, up to as many launches in flight as the sieve keeps
  const size_t global = cfg.feed_items, local = cfg.feed_group;
  auto kernel_batch = [&](bool tagged, cl::Kernel& kernel) {
    std::vector<cl_event> run(DEVICE_SIEVE_TABLES, nullptr);
    for (int i = 0; i < o.launches; i++) {
      const int t = i % DEVICE_SIEVE_TABLES;
      wait_release(&run[t]);
      factor_args a;
      a.exp = exp;
      a.k_base = encode_k_base(k_first);
      a.k_base.s[3] = tagged ? tags.next(static_cast<uint32_t>(i) % RES_CHECK_SLOTS) : 0;
      a.k_tab = ds.survivors(0);
      a.res = res.mem();
      a.ctrl = ds.control(0);
      plan_fed_launch(&a, fed.shape, first_len);
      if (bind_factor_args(kernel, a) != 0) std::exit(1);
      check_cl(clEnqueueNDRangeKernel(dev.queue(), kernel(), 1, nullptr, &global, local ? &local : nullptr, 0, nullptr,
                                      &run[t]),
               "enqueuing korvix_tf_gs");
      clFlush(dev.queue());
    }
    for (cl_event& e : run) wait_release(&e);
    return static_cast<uint64_t>(o.launches);
  };
  // whole runs of the device sieve, with the pass's check or without
  // A whole run as the pass makes it: RES cleared, the run, RES read at the
  // end. Checked, it is the pass's check itself (opencl/check_reads: the
  // slots of eight launches a read, the launch that reuses a slot waiting for
  // that read, the launches after the last read decided from the end's read
  // of RES), with the records the pass keeps.
  std::vector<uint32_t> res_words(RES_WORDS);
  uint32_t rows[RES_CHECK_SLOTS][RES_CHECK_SLOT_WORDS] = {};
  check_launch records[check_reads::RECORDS];
  auto class_batch = [&](bool checked) {
    // as many runs as make up the batch's launches
    uint64_t done = 0;
    while (done < static_cast<uint64_t>(o.class_batch)) {
      device_fed_kernel f = fed;
      check_reads reads(dev.queue(), res.mem(), rows, [&](uint64_t launch, const uint32_t* w, bool) {
        check.decide(records[check_reads::record_of(launch)], w);
      });
      if (checked) {
        f.check_tag = [&](uint64_t launch, uint64_t k_start, uint32_t candidates) {
          check_launch& l = records[check_reads::record_of(launch)];
          l = check_launch();
          l.tag = tags.next(check_reads::slot_of(launch));
          l.exp = exp;
          l.k_base = k_start;
          l.entries = candidates;
          return l.tag;
        };
        f.checks = &reads;
      }
      std::fill(res_words.begin(), res_words.end(), 0u);
      check_cl(
          clEnqueueWriteBuffer(dev.queue(), res.mem(), CL_TRUE, 0, RES_BYTES, res_words.data(), 0, nullptr, nullptr),
          "clearing RES");
      if (!ds.run_class(f, k_first, segment, &err)) {
        std::fprintf(stderr, "run_class: %s\n", err.c_str());
        std::exit(1);
      }
      check_cl(
          clEnqueueReadBuffer(dev.queue(), res.mem(), CL_TRUE, 0, RES_BYTES, res_words.data(), 0, nullptr, nullptr),
          "reading RES");
      if (checked) {
        reads.decide_rest(res_words.data());
        class_reads += reads.reads();
      }
      done += segment_launches;
    }
    return done;
  };
  std::vector<mode> kernel_modes, class_modes;
  kernel_modes.push_back({"kernel untagged", [&]() { return kernel_batch(false, fed.kernel); }, {}});
  kernel_modes.push_back({"kernel tagged", [&]() { return kernel_batch(true, fed.kernel); }, {}});
  if (k_bare() != nullptr)
    kernel_modes.push_back({"kernel, no check code", [&]() { return kernel_batch(false, k_bare); }, {}});
  class_modes.push_back({"class unchecked", [&]() { return class_batch(false); }, {}});
  class_modes.push_back({"class checked", [&]() { return class_batch(true); }, {}});

  const uint64_t class_launches = device_sieve_launches(class_n, cfg.launch_size);
  std::printf(
      "device-fed M%llu f 2^%d-2^%d (%s): class of %llu candidates, %llu launch(es) of %u, %u sieve primes, the "
      "first launch keeps %zu; fed kernel %zu items in groups of %zu (V%d), %d in flight; the whole runs cover %llu "
      "launch(es), %d a batch; %d rounds of %d kernel launches a mode\n",
      static_cast<unsigned long long>(exp), bits, bits + 1, bits + 1 > 64 ? "three limbs" : "64-bit",
      static_cast<unsigned long long>(class_n), static_cast<unsigned long long>(class_launches), cfg.launch_size,
      ds.primes_used(), survivors, global, local, o.vector, DEVICE_SIEVE_TABLES,
      static_cast<unsigned long long>(segment_launches), o.class_batch, o.rounds, o.launches);
  interleave(kernel_modes, o.rounds);
  print_modes(kernel_modes, 0);
  if (kernel_modes.size() > 2)
    for (bool cpu : {false, true}) {
      // the check's code against none, at tag 0: the inverse of the ratio shown
      const ratio_stats r = ratios(kernel_modes[0].runs, kernel_modes[2].runs, cpu);
      std::printf("  the kernel's check code at tag 0 per %s: untagged/no check code %.4f (+-%.4f)\n",
                  cpu ? "CPU-second" : "wall second", r.median, r.half95);
    }
  interleave(class_modes, o.rounds);
  print_modes(class_modes, 0);
  const double decide_s = check.per_launch();
  std::printf(
      "  host per launch: decision %.2f us; a read on an idle device %.1f us wall %.1f us cpu (%.1f us of the host "
      "thread); %llu launches checked, all matched, with %llu reads of their own\n",
      1e6 * decide_s, 1e6 * read.read_wall, 1e6 * read.read_cpu, 1e6 * read.read_thread,
      static_cast<unsigned long long>(check.matched), static_cast<unsigned long long>(class_reads));
  for (bool cpu : {false, true}) {
    // the kernels' extra time per launch, against a launch of the class (sieve and kernel)
    const ratio_stats dev_r = ratios(kernel_modes[1].runs, kernel_modes[0].runs, cpu);
    const ratio_stats whole = ratios(class_modes[1].runs, class_modes[0].runs, cpu);
    const double kernel_s = median_of(kernel_modes[0].runs, cpu), launch_s = median_of(class_modes[0].runs, cpu);
    shares s;
    s.device = (dev_r.median - 1) * kernel_s / launch_s;
    s.device_half = dev_r.half95 * kernel_s / launch_s;
    s.host = ((cpu ? read.read_cpu : read.read_thread) + decide_s) / launch_s;
    s.whole = whole.median - 1;
    s.whole_half = whole.half95;
    print_share(cpu ? "CPU-second" : "wall second", s);
  }
  std::printf("  a class: about %.3f s wall, %.3f CPU-s\n",
              static_cast<double>(class_launches) * median_of(class_modes[0].runs, false),
              static_cast<double>(class_launches) * median_of(class_modes[0].runs, true));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr && a != "--host-sieve") {
      std::fprintf(stderr, "%s: a value is missing\n", a.c_str());
      return 1;
    }
    if (a == "--exp")
      o.exp = std::strtoull(v, nullptr, 10);
    else if (a == "--bits")
      o.bits = parse_list(v);
    else if (a == "--feed") {
      const std::string f = v;
      o.host = f == "host" || f == "both";
      o.device = f == "device" || f == "both";
      if (!o.host && !o.device) {
        std::fprintf(stderr, "--feed: host, device or both\n");
        return 1;
      }
    } else if (a == "--rounds")
      o.rounds = std::atoi(v);
    else if (a == "--launches")
      o.launches = std::atoi(v);
    else if (a == "--grid")
      o.grid = static_cast<uint32_t>(std::atoi(v));
    else if (a == "--streams")
      o.streams = std::atoi(v);
    else if (a == "--vector")
      o.vector = std::atoi(v);
    else if (a == "--sieve-primes")
      o.sieve_primes = static_cast<uint32_t>(std::atoi(v));
    else if (a == "--gpu-sieve-primes")
      o.gpu_sieve_primes = static_cast<uint32_t>(std::atoi(v));
    else if (a == "--gpu-sieve-size")
      o.gpu_sieve_size = static_cast<uint32_t>(std::atoi(v));
    else if (a == "--class-launches")
      o.class_launches = std::atoi(v);
    else if (a == "--class-batch")
      o.class_batch = std::atoi(v);
    else if (a == "--host-sieve") {
      o.host_sieve = true;
      continue;
    } else {
      std::fprintf(stderr, "usage: see the head of %s\n", __FILE__);
      return 1;
    }
    i++;
  }
  if (o.rounds < 4 || o.launches < 1 || o.streams < 1 || o.streams > 10 || o.class_launches < 1 || o.class_batch < 1 ||
      o.vector < 1 || o.grid % static_cast<uint32_t>(o.vector) != 0 || o.bits.empty()) {
    std::fprintf(stderr, "unusable options: rounds >= 4, launches >= 1, streams 1 to 10, grid a multiple of V\n");
    return 1;
  }

  clh::device& dev = clh::shared_device();
  if (!dev.ok()) {
    std::fprintf(stderr, "OpenCL: %s\n", dev.error.c_str());
    return 2;
  }
  char name[256] = {0};
  cl_uint units = 0;
  clGetDeviceInfo(dev.id, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
  clGetDeviceInfo(dev.id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
  kernel_variant variant;
  variant.vector_size = o.vector;
  variant.optimize = false;
  variant.shape = device_shape(dev.id);
  o.shape = variant.shape;
  const std::string source = clh::read_text(KORVIX_KERNEL_FILE);
  clh::program prog(dev, source, build_options(variant));
  if (!prog.ok()) {
    std::fprintf(stderr, "build failed (%d): %s\n", prog.status, prog.log.c_str());
    return 1;
  }
  std::printf("device: %s, %u compute units, %s shape; medians per launch, ratios within rounds\n", name, units,
              shape_name(variant.shape));
  // the same build without the check's code, for the kernels' whole part
  const std::string bare_source = without_check_code(source);
  std::unique_ptr<clh::program> bare;
  if (!bare_source.empty()) {
    bare = std::make_unique<clh::program>(dev, bare_source, build_options(variant));
    if (!bare->ok()) {
      std::fprintf(stderr, "the build without the check's code failed (%d): %s\n", bare->status, bare->log.c_str());
      return 1;
    }
  }
  const cl::Program* bare_handle = bare ? &bare->handle : nullptr;

  std::vector<uint32_t> zero(RES_WORDS, 0);
  clh::buffer res(dev, RES_BYTES, zero.data());
  const host_part read = time_slot_read(dev, res.mem(), 2000);
  for (uint64_t b : o.bits) {
    if (o.host) host_fed_case(dev, prog.handle, bare_handle, o, static_cast<int>(b), read);
    if (o.device) device_fed_case(dev, prog.handle, bare_handle, o, static_cast<int>(b), read);
  }
  return 0;
}
