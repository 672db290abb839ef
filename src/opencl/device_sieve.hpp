// Device sieve that feeds the factoring kernels: the host side.
//
// Per class the host only enqueues launches: for each launch of at most
// launch_size candidates the start kernel (first hits of every prime), the
// sieve kernel (segments in local memory, survivors compacted into device
// memory) and the device-fed factoring kernel, each waiting on the one
// before. Launches take the survivor tables in turn, so a launch's sieve may
// run beside the factoring kernels of the launches before it (the sieves run
// one after another). No candidate
// crosses to the host; the factors reach it through the result buffer, which
// the caller reads once per class.
#pragma once
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/class_layout.hpp"
#include "opencl/check_reads.hpp"
#include "opencl/cl_cpp.hpp"
#include "opencl/kernel_shape.hpp"
#include "opencl/launch.hpp"

struct device_sieve_config {
  uint32_t primes = 0;        // sieve primes from 13 up (fewer when the exponent is small)
  uint32_t deep_primes = 0;   // the same for ranges ending above 2^64 (0: as many as below)
  uint32_t launch_size = 0;   // candidates per launch, at most 2^30
  uint32_t segment_bits = 0;  // longest segment, a multiple of 32 candidates; segment_bits / 8 bytes of local memory
  uint32_t units = 1;         // compute units: launches are cut into at least two segments for each
  uint32_t group_size = 1;    // work items per sieve work-group
  uint32_t groups = 0;        // most sieve work-groups of a launch (one per segment up to this)
  uint32_t feed_items = 0;    // work items of a factoring launch, a multiple of feed_group
  uint32_t feed_group = 0;    // their work-group size (0: the driver's choice)
  uint32_t vector_size = 1;   // VECTOR_SIZE of the program build
};

// The launch shape for a device: segments of up to 128 KiB and one item per
// group on CPU drivers, 32 KiB segments and 256-item groups on GPUs.
device_sieve_config device_sieve_defaults(cl_device_id device, uint32_t primes, uint32_t launch_size,
                                          uint32_t vector_size);

// Ranges that end above 2^64 run kernels of three limbs, which spend three to
// four times as long on a candidate as the 64-bit one, so sieving deeper pays
// there: their sieve goes ten times as deep (the fastest measured on a CPU
// driver), up to a million primes.
constexpr uint32_t DEVICE_SIEVE_DEEP_FACTOR = 10;
inline uint32_t device_sieve_deep_primes(uint32_t primes) {
  return primes > 1000000 / DEVICE_SIEVE_DEEP_FACTOR ? 1000000 : primes * DEVICE_SIEVE_DEEP_FACTOR;
}

// The primes from 13 up, `count` of them.
std::vector<uint32_t> device_sieve_primes(uint32_t count);

// Survivor tables, used by launches in turn: as many launches may be in flight.
constexpr int DEVICE_SIEVE_TABLES = 4;

// Launches of a class of n candidates: the first n of launch i is i * launch_size.
inline uint64_t device_sieve_launches(uint64_t n, uint32_t launch_size) {
  return (n + launch_size - 1) / launch_size;
}

// Candidates of the class with first k k_first that lie at or below k_max.
inline uint64_t device_sieve_class_size(uint64_t k_first, uint64_t k_max) {
  return k_first > k_max ? 0 : (k_max - k_first) / CLASS_STEP + 1;
}

// The device-fed factoring kernel (korvix_tf_gs, or its test twin with a
// residues buffer) and what a class's launches pass it besides each launch's
// k_base, survivors and control block.
struct device_fed_kernel {
  cl::Kernel kernel;
  kernel_shape shape = kernel_shape::cpu;  // the build's arithmetic (plan_launch)
  uint64_t exp = 0;
  cl_mem res = nullptr;
  cl_mem residues = nullptr;  // test twins only
  bool deep = false;          // the range ends above 2^64: deep_primes
  // The launches' check, when set: check_tag(launch, k_start, candidates)
  // gives the tag of the class's launch with that number (k_base's limb 3, 0
  // for none), and the launches' slots are read through checks (no wait on
  // the host, so the queue keeps its depth). The caller decides the
  // launches no read took from its read of RES at the class's end.
  std::function<uint32_t(uint64_t launch, uint64_t k_start, uint32_t candidates)> check_tag;
  check_reads* checks = nullptr;
};

// The per-launch values of a device-fed launch over `candidates` candidates
// from a->k_base (plan_launch): its survivors' offsets lie below candidates,
// its pad below 13 (kernels/85_device_sieve.cl), and the check word is the
// hash that picks one survivor.
void plan_fed_launch(factor_args* a, kernel_shape shape, uint32_t candidates);

// The arguments of the device sieve's kernels, in the order the kernels
// declare them (kernels/85_device_sieve.cl); each is set by one binder.
struct gs_prepare_args {
  cl_ulong exp = 0;
  cl_mem primes = nullptr;
  cl_uint count = 0;
  cl_mem inv = nullptr;
};
struct gs_start_args {
  cl_ulong exp = 0;
  cl_ulong k_start = 0;
  cl_mem primes = nullptr;
  cl_mem inv = nullptr;
  cl_uint count = 0;
  cl_mem start = nullptr;
  cl_mem ctrl = nullptr;
};
struct gs_sieve_args {
  cl_mem primes = nullptr;
  cl_uint count = 0;
  cl_mem start = nullptr;
  cl_uint n_total = 0;
  cl_uint seg_bits = 0;
  cl_mem out = nullptr;
  cl_mem ctrl = nullptr;
  cl::LocalSpaceArg bits = cl::Local(0);  // seg_bits / 8 bytes
  cl::LocalSpaceArg scan = cl::Local(0);  // a word per item and one more
  cl_mem recip = nullptr;
  cl_mem total = nullptr;
  cl_uint mask_count = 0;
  cl_mem masks = nullptr;
  cl_mem mask_inv = nullptr;
};
// Each sets every argument of its kernel; the OpenCL status of the first failure.
cl_int bind_gs_prepare(cl::Kernel& k, const gs_prepare_args& a);
cl_int bind_gs_start(cl::Kernel& k, const gs_start_args& a);
cl_int bind_gs_sieve(cl::Kernel& k, const gs_sieve_args& a);

class device_sieve {
 public:
  device_sieve() = default;
  ~device_sieve();
  device_sieve(const device_sieve&) = delete;
  device_sieve& operator=(const device_sieve&) = delete;

  // Creates the kernels and buffers; on failure returns false with a message in *error.
  bool init(cl_context context, cl_device_id device, cl_command_queue queue, cl_program program,
            const device_sieve_config& config, std::string* error);

  // Prepares the inverses of an exponent (kept for the next call with the same one).
  // The primes that take part are those below exp, up to the depth: `primes`,
  // or `deep_primes` after use_depth(true) (run_class sets it from the kernel).
  bool set_exponent(uint64_t exp, std::string* error);
  bool use_depth(bool deep, std::string* error);
  uint32_t primes_used() const { return used_; }

  // Enqueues the start kernel alone: the first hit of every prime that takes
  // part, from k_start, into first_hits(table) (the debug sieve's dumps).
  bool enqueue_first_hits(uint64_t k_start, int table, std::vector<cl_event> wait, cl_event* done, std::string* error);
  // Enqueues the start and sieve kernels of one launch of n (<= launch_size)
  // candidates from k_start into survivor table `table` (below DEVICE_SIEVE_TABLES), after the
  // events in wait (null entries are skipped); *done gets the sieve's event.
  bool enqueue_sieve(uint64_t k_start, uint32_t n, int table, std::vector<cl_event> wait, cl_event* done,
                     std::string* error);
  // The segment of a launch of n candidates.
  uint32_t segment_bits_for(uint32_t n) const;

  // Sieves and tests every candidate of a class: n candidates from k_first.
  // Blocks until the last launch has finished; factors are in fed.res, and
  // *tested (when not null) gets the number of candidates the kernels tested.
  bool run_class(const device_fed_kernel& fed, uint64_t k_first, uint64_t n, std::string* error,
                 uint64_t* tested = nullptr);

  // A survivor table and its count (tests and benchmarks).
  std::vector<uint32_t> read_survivors(int table, std::string* error);
  cl_mem survivors(int table) const { return out_[table](); }
  cl_mem first_hits(int table) const { return start_buf_[table](); }
  // The primes from 13 up that the sieve holds (its first primes_used() take part).
  const std::vector<uint32_t>& prime_values() const { return prime_values_; }
  cl_command_queue queue() const { return queue_; }
  cl_mem control(int table) const { return ctrl_[table](); }
  const device_sieve_config& config() const { return cfg_; }

 private:
  bool enqueue_fed(const device_fed_kernel& fed, uint64_t k_start, uint32_t candidates, int table, cl_event wait,
                   cl_event* done, std::string* error, uint32_t check_tag = 0);
  void release();

  device_sieve_config cfg_;
  cl_context context_ = nullptr;
  cl_command_queue queue_ = nullptr;
  // kernels before buffers: release() drops them in this order
  cl::Kernel prepare_, start_, sieve_;
  cl::Buffer primes_, recip_, inv_, total_;
  cl::Buffer masks_, mask_inv_;  // patterns of the smallest primes
  // per table: the launch's first hits, survivors and count
  cl::Buffer start_buf_[DEVICE_SIEVE_TABLES], out_[DEVICE_SIEVE_TABLES], ctrl_[DEVICE_SIEVE_TABLES];
  cl_uint mask_count_ = 0;
  std::vector<uint32_t> prime_values_, recip_values_;
  uint64_t exp_ = 0;
  uint32_t used_ = 0, below_exp_ = 0;
  size_t prime_local_ = 0;  // work-group size of the per-prime kernels (0: the driver's choice)
};

// The kernels init creates.
extern const char* const device_sieve_kernel_names[3];
