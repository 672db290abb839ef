// The device sieve (host side): its launch shape, buffers and kernels, the binders
// of its kernels, the per-class launch sequence and its start-up.
#include "opencl/device_sieve.hpp"

#include <algorithm>
#include <cstdio>

#include "common/primes.hpp"
#include "common/result_layout.hpp"
#include "opencl/launch.hpp"

namespace {

// The local arrays korvix_gs_sieve declares itself, beside the segment and the
// scan it is given: a batch of shared primes' hits (256 uint2), their starts
// (257 uint) and the byte table of one-item groups (256 uint).
constexpr cl_ulong SIEVE_KERNEL_FIXED_LOCAL = 256 * 8 + 257 * 4 + 256 * 4;

// Room after the survivors for the pad of a partial last vector.
constexpr uint32_t PAD_ROOM = 16;

// One-item sieve groups take the primes below this from repeating word
// patterns (see the sieve kernel); the words of one pattern load together.
constexpr uint32_t MASK_PRIME_LIMIT = 128;
constexpr uint32_t MASK_SPAN = 16;

std::string cl_error(const char* what, cl_int status) {
  char text[160];
  std::snprintf(text, sizeof text, "%s failed (OpenCL status %d)", what, status);
  return text;
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// The shortest segment, when the configured ones are longer: 32 KiB of bits.
constexpr uint32_t SEGMENT_BITS_MIN = 32 * 1024 * 8;

}  // namespace

device_sieve_config device_sieve_defaults(cl_device_id device, uint32_t primes, uint32_t launch_size,
                                          uint32_t vector_size) {
  cl_device_type type = CL_DEVICE_TYPE_GPU;
  cl_uint units = 1;
  clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof type, &type, nullptr);
  clGetDeviceInfo(device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
  if (units == 0) units = 1;
  device_sieve_config c;
  c.primes = primes;
  c.launch_size = launch_size;
  // a survivor table is one buffer: launches shrink, a Mi at a time, to what the device allows
  cl_ulong max_alloc = 0;
  clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof max_alloc, &max_alloc, nullptr);
  while (max_alloc > 0 && c.launch_size > (1u << 20) &&
         (static_cast<cl_ulong>(c.launch_size) + PAD_ROOM) * sizeof(uint32_t) > max_alloc)
    c.launch_size -= 1u << 20;
  c.vector_size = vector_size;
  c.units = units;
  c.segment_bits = SEGMENT_BITS_MIN;
  if (type & CL_DEVICE_TYPE_CPU) {
    // a work-group runs on one core: one item per group, several groups per
    // core; its local memory is the core's cache, where longer segments pay
    // for the first hits of every prime in fewer segments
    cl_ulong local_mem = 0;
    clGetDeviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local_mem, &local_mem, nullptr);
    uint32_t bytes = 128 * 1024;
    while (bytes > SEGMENT_BITS_MIN / 8 && bytes + 64 + SIEVE_KERNEL_FIXED_LOCAL > local_mem) bytes /= 2;
    c.segment_bits = bytes * 8;
    c.group_size = 1;
    c.groups = 1024 * units;
    c.feed_group = 64;
    c.feed_items = 64 * 16 * units;
  } else {
    // 256 items a group, or what the device allows
    size_t max_group = 256;
    clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof max_group, &max_group, nullptr);
    const uint32_t g = max_group >= 256 ? 256 : max_group >= 64 ? 64 : 1;
    c.group_size = g;
    c.groups = 64 * units;
    c.feed_group = g;
    c.feed_items = g * 16 * units;
  }
  return c;
}

const char* const device_sieve_kernel_names[3] = {"korvix_gs_prepare", "korvix_gs_start", "korvix_gs_sieve"};

std::vector<uint32_t> device_sieve_primes(uint32_t count) {
  return primes_from(13, count);
}

device_sieve::~device_sieve() {
  release();
}

void device_sieve::release() {
  for (cl::Kernel* k : {&prepare_, &start_, &sieve_}) *k = cl::Kernel();
  for (cl::Buffer* m : {&primes_, &recip_, &inv_, &total_, &masks_, &mask_inv_}) *m = cl::Buffer();
  for (int t = 0; t < DEVICE_SIEVE_TABLES; t++) start_buf_[t] = out_[t] = ctrl_[t] = cl::Buffer();
}

cl_int bind_gs_prepare(cl::Kernel& k, const gs_prepare_args& a) {
  cl_uint failed = 0;
  return set_args_in_order(k, &failed, a.exp, a.primes, a.count, a.inv);
}

cl_int bind_gs_start(cl::Kernel& k, const gs_start_args& a) {
  cl_uint failed = 0;
  return set_args_in_order(k, &failed, a.exp, a.k_start, a.primes, a.inv, a.count, a.start, a.ctrl);
}

cl_int bind_gs_sieve(cl::Kernel& k, const gs_sieve_args& a) {
  cl_uint failed = 0;
  return set_args_in_order(k, &failed, a.primes, a.count, a.start, a.n_total, a.seg_bits, a.out, a.ctrl, a.bits, a.scan,
                           a.recip, a.total, a.mask_count, a.masks, a.mask_inv);
}

bool device_sieve::init(cl_context context, cl_device_id device, cl_command_queue queue, cl_program program,
                        const device_sieve_config& config, std::string* error) {
  release();
  cfg_ = config;
  context_ = context;
  queue_ = queue;
  exp_ = 0;
  used_ = 0;
  below_exp_ = 0;
  if (cfg_.segment_bits == 0 || cfg_.segment_bits % 32 != 0 || cfg_.launch_size == 0 || cfg_.launch_size > (1u << 30) ||
      cfg_.group_size == 0 || cfg_.groups == 0 || cfg_.feed_items == 0 ||
      (cfg_.feed_group != 0 && cfg_.feed_items % cfg_.feed_group != 0) || cfg_.vector_size == 0 ||
      cfg_.vector_size > PAD_ROOM) {
    *error = "device sieve: unusable launch shape";
    return false;
  }

  cl_ulong local_mem = 0;
  size_t max_group = 0;
  clGetDeviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local_mem, &local_mem, nullptr);
  clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof max_group, &max_group, nullptr);
  const cl_ulong local_need =
      cfg_.segment_bits / 8 + (cfg_.group_size + 1) * sizeof(uint32_t) + SIEVE_KERNEL_FIXED_LOCAL;
  if (local_mem < local_need) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the device has %llu bytes of local memory; its sieve needs %llu (a segment of %u candidates)",
                  static_cast<unsigned long long>(local_mem), static_cast<unsigned long long>(local_need),
                  cfg_.segment_bits);
    *error = text;
    return false;
  }
  // The per-prime kernels run in groups of 64 (their global sizes are
  // multiples of 64), so a change of depth does not give the driver a new
  // work-group shape to compile for.
  prime_local_ = max_group >= 64 ? 64 : 0;
  if (max_group < cfg_.group_size || max_group < cfg_.feed_group) {
    *error = "the device's work-groups are too small for its sieve";
    return false;
  }

  cl_int st = CL_SUCCESS;
  const char* const* names = device_sieve_kernel_names;
  cl::Kernel* slots[3] = {&prepare_, &start_, &sieve_};
  const cl::Program prog(program, true);
  for (int i = 0; i < 3; i++) {
    *slots[i] = cl::Kernel(prog, names[i], &st);
    if (st != CL_SUCCESS) {
      *error = cl_error((std::string("creating kernel ") + names[i]).c_str(), st);
      release();
      return false;
    }
  }

  prime_values_ = device_sieve_primes(std::max(cfg_.primes, cfg_.deep_primes));
  recip_values_.clear();
  for (uint32_t q : prime_values_) recip_values_.push_back(0xFFFFFFFFu / q);
  std::vector<uint32_t> masks, mask_inv;
  for (uint32_t q : prime_values_) {
    if (q >= MASK_PRIME_LIMIT) break;
    // word x of the pattern clears the bits j with (32 x + j) mod q = 0
    append_prime_pattern<uint32_t>(q, q + MASK_SPAN, masks);
    mask_inv.push_back(mod_inverse(32 % q, q));
  }
  mask_count_ = static_cast<cl_uint>(mask_inv.size());
  if (masks.empty()) masks.push_back(0);
  if (mask_inv.empty()) mask_inv.push_back(0);
  const size_t prime_bytes = std::max<size_t>(1, prime_values_.size()) * sizeof(uint32_t);
  struct buffer_spec {
    cl::Buffer* slot;
    size_t bytes;
    cl_mem_flags flags;
    const void* init;
  };
  std::vector<buffer_spec> bufs = {
      {&primes_, prime_bytes, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
       prime_values_.empty() ? nullptr : prime_values_.data()},
      {&recip_, prime_bytes, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR,
       recip_values_.empty() ? nullptr : recip_values_.data()},
      {&inv_, prime_bytes, CL_MEM_READ_WRITE, nullptr},
      {&total_, 2 * sizeof(uint32_t), CL_MEM_READ_WRITE, nullptr},
      {&masks_, masks.size() * sizeof(uint32_t), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, masks.data()},
      {&mask_inv_, mask_inv.size() * sizeof(uint32_t), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, mask_inv.data()},
  };
  for (int t = 0; t < DEVICE_SIEVE_TABLES; t++) {
    bufs.push_back({&start_buf_[t], prime_bytes, CL_MEM_READ_WRITE, nullptr});
    bufs.push_back(
        {&out_[t], (static_cast<size_t>(cfg_.launch_size) + PAD_ROOM) * sizeof(uint32_t), CL_MEM_READ_WRITE, nullptr});
    bufs.push_back({&ctrl_[t], 4 * sizeof(uint32_t), CL_MEM_READ_WRITE, nullptr});
  }
  const cl::Context ctx(context, true);
  for (auto& b : bufs) {
    cl_mem_flags flags = b.flags;
    if (!b.init) flags &= ~static_cast<cl_mem_flags>(CL_MEM_COPY_HOST_PTR);
    *b.slot = cl::Buffer(ctx, flags, b.bytes, const_cast<void*>(b.init), &st);
    if (st != CL_SUCCESS) {
      *error = cl_error("creating the device sieve's buffers", st);
      release();
      return false;
    }
  }
  return true;
}

bool device_sieve::set_exponent(uint64_t exp, std::string* error) {
  if (exp == exp_) return true;
  below_exp_ =
      static_cast<uint32_t>(std::lower_bound(prime_values_.begin(), prime_values_.end(), exp) - prime_values_.begin());
  // the depth of the new exponent is set by the next use_depth
  used_ = 0;
  if (!use_depth(false, error)) return false;
  if (below_exp_ > 0) {
    gs_prepare_args a;
    a.exp = exp;
    a.primes = primes_();
    a.count = below_exp_;
    a.inv = inv_();
    cl_int st = bind_gs_prepare(prepare_, a);
    if (st != CL_SUCCESS) {
      *error = cl_error("setting the exponent of the device sieve", st);
      return false;
    }
    const size_t global = round_up(below_exp_, 64);
    st = clEnqueueNDRangeKernel(queue_, prepare_(), 1, nullptr, &global, prime_local_ ? &prime_local_ : nullptr, 0,
                                nullptr, nullptr);
    if (st == CL_SUCCESS) st = clFinish(queue_);
    if (st != CL_SUCCESS) {
      *error = cl_error("the device sieve's preparation", st);
      return false;
    }
  }
  exp_ = exp;
  return true;
}

bool device_sieve::use_depth(bool deep, std::string* /*error*/) {
  // the start and sieve kernels take the count with each launch's arguments
  used_ = std::min(below_exp_, deep ? std::max(cfg_.deep_primes, cfg_.primes) : cfg_.primes);
  return true;
}

uint32_t device_sieve::segment_bits_for(uint32_t n) const {
  // two segments for every compute unit (the launch's sieve runs alone), in
  // steps of 512 candidates, from the shortest segment up to the configured one
  const uint32_t shortest = std::min(cfg_.segment_bits, SEGMENT_BITS_MIN);
  const uint64_t share =
      (static_cast<uint64_t>(n) + 2 * cfg_.units - 1) / (2 * static_cast<uint64_t>(std::max<uint32_t>(cfg_.units, 1)));
  const uint64_t seg = round_up(std::max<uint64_t>(share, 1), 512);
  return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(seg, shortest), cfg_.segment_bits));
}

bool device_sieve::enqueue_first_hits(uint64_t k_start, int table, std::vector<cl_event> wait, cl_event* done,
                                      std::string* error) {
  gs_start_args sa;
  sa.exp = exp_;
  sa.k_start = k_start;
  sa.primes = primes_();
  sa.inv = inv_();
  sa.count = used_;
  sa.start = start_buf_[table]();
  sa.ctrl = ctrl_[table]();
  cl_int st = bind_gs_start(start_, sa);
  if (st != CL_SUCCESS) {
    *error = cl_error("setting the device sieve's launch arguments", st);
    return false;
  }
  const size_t start_global = round_up(std::max<uint32_t>(used_, 1), 64);
  wait.erase(std::remove(wait.begin(), wait.end(), nullptr), wait.end());
  st = clEnqueueNDRangeKernel(queue_, start_(), 1, nullptr, &start_global, prime_local_ ? &prime_local_ : nullptr,
                              static_cast<cl_uint>(wait.size()), wait.empty() ? nullptr : wait.data(), done);
  if (st != CL_SUCCESS) {
    *error = cl_error("enqueuing korvix_gs_start", st);
    return false;
  }
  return true;
}

bool device_sieve::enqueue_sieve(uint64_t k_start, uint32_t n, int table, std::vector<cl_event> wait, cl_event* done,
                                 std::string* error) {
  const cl_uint seg = segment_bits_for(n);
  gs_sieve_args va;
  va.primes = primes_();
  va.count = used_;
  va.start = start_buf_[table]();
  va.n_total = n;
  va.seg_bits = seg;
  va.out = out_[table]();
  va.ctrl = ctrl_[table]();
  va.bits = cl::Local(cfg_.segment_bits / 8);
  va.scan = cl::Local((cfg_.group_size + 1) * sizeof(uint32_t));
  va.recip = recip_();
  va.total = total_();
  va.mask_count = mask_count_;
  va.masks = masks_();
  va.mask_inv = mask_inv_();
  cl_int st = bind_gs_sieve(sieve_, va);
  if (st != CL_SUCCESS) {
    *error = cl_error("setting the device sieve's launch arguments", st);
    return false;
  }
  cl::Event started_event;  // released when the launch has taken it as a wait
  cl_event& started = started_event();
  if (!enqueue_first_hits(k_start, table, std::move(wait), &started, error)) return false;
  // one group per segment up to the cap: the driver hands out groups as
  // compute units free up, which evens out the launch's end
  const size_t segments = std::max<size_t>(1, (n + seg - 1) / seg);
  const size_t local = cfg_.group_size;
  const size_t global = std::min<size_t>(segments, cfg_.groups) * local;
  st = clEnqueueNDRangeKernel(queue_, sieve_(), 1, nullptr, &global, &local, 1, &started, done);
  if (st != CL_SUCCESS) {
    *error = cl_error("enqueuing korvix_gs_sieve", st);
    return false;
  }
  return true;
}

void plan_fed_launch(factor_args* a, kernel_shape shape, uint32_t candidates) {
  constexpr uint32_t PAD_BOUND = 12;  // the launch's first n with 13 | f
  plan_launch(a, shape, std::max(candidates > 0 ? candidates - 1 : 0, PAD_BOUND), check_hash(a->k_base));
}

bool device_sieve::enqueue_fed(const device_fed_kernel& fed, uint64_t k_start, uint32_t candidates, int table,
                               cl_event wait, cl_event* done, std::string* error, uint32_t check_tag) {
  factor_args a;
  a.exp = fed.exp;
  a.k_base = encode_k_base(k_start);
  a.k_base.s[3] = check_tag;
  a.k_tab = out_[table]();
  a.res = fed.res;
  a.ctrl = ctrl_[table]();
  plan_fed_launch(&a, fed.shape, candidates);
  cl::Kernel kernel = fed.kernel;
  if (bind_factor_args(kernel, a, fed.residues) != 0) {
    *error = "setting the fed kernel's arguments failed";
    return false;
  }
  const size_t global = cfg_.feed_items;
  const size_t local = cfg_.feed_group;
  cl_int st =
      clEnqueueNDRangeKernel(queue_, kernel(), 1, nullptr, &global, cfg_.feed_group ? &local : nullptr, 1, &wait, done);
  if (st != CL_SUCCESS) {
    *error = cl_error("enqueuing the fed kernel", st);
    return false;
  }
  return true;
}

bool device_sieve::run_class(const device_fed_kernel& fed, uint64_t k_first, uint64_t n, std::string* error,
                             uint64_t* tested_count) {
  if (!set_exponent(fed.exp, error) || !use_depth(fed.deep, error)) return false;

  // Launch i uses table i mod TABLES once launch i - TABLES has tested it,
  // and sieves after the sieve of launch i - 1 (see below); its factoring
  // kernel may run beside those of the launches before it. The host keeps at
  // most TABLES launches in flight and never waits between them.
  constexpr int TABLES = DEVICE_SIEVE_TABLES;
  // the survivor count starts at 0; the first launches wait for that
  static const cl_uint zero[2] = {0, 0};  // outlives the non-blocking write
  cl::Event cleared;
  cl_int st = clEnqueueWriteBuffer(queue_, total_(), CL_FALSE, 0, sizeof zero, zero, 0, nullptr, &cleared());
  if (st != CL_SUCCESS) {
    *error = cl_error("clearing the survivor count", st);
    return false;
  }
  std::vector<cl::Event> sieved(TABLES), tested(TABLES);
  check_reads* const checks = fed.check_tag ? fed.checks : nullptr;
  // decides the launches whose slots' read is complete (all, with wait)
  auto poll_checks = [&](bool wait) {
    const cl_int polled = checks != nullptr ? checks->poll(wait) : CL_SUCCESS;
    if (polled != CL_SUCCESS) *error = cl_error("reading the launches' checks", polled);
    return polled == CL_SUCCESS;
  };
  const uint64_t launches = device_sieve_launches(n, cfg_.launch_size);
  bool ok = true;
  for (uint64_t i = 0; i < launches && ok; i++) {
    const int t = static_cast<int>(i % TABLES);
    const uint64_t first = i * cfg_.launch_size;
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(cfg_.launch_size, n - first));
    const uint64_t k_start = k_first + CLASS_STEP * first;
    if (tested[t]() != nullptr) {
      st = clWaitForEvents(1, &tested[t]());
      if (st != CL_SUCCESS) {
        *error = cl_error("waiting for a device sieve launch", st);
        ok = false;
        break;
      }
      if (!poll_checks(false)) {
        ok = false;
        break;
      }
    }
    const uint32_t tag = checks != nullptr ? fed.check_tag(i, k_start, len) : 0;
    // the launch overwrites the check slot of launch i - RES_CHECK_SLOTS: its
    // sieve (and so its kernel) waits for the read that took that record
    const cl_event reuse = checks != nullptr ? checks->reuse_wait(i) : nullptr;
    cl::Event now_sieved, now_tested;
    // The sieves of successive launches run one after another (each beside
    // the factoring of the launches before it): PoCL 3.1 was seen to abort
    // ("pocl_release_dlhandle_cache: Assertion `found->ref_count > 0'") when
    // two of them with segments above 32 KiB ran at once.
    const cl_event previous = i > 0 ? sieved[(i - 1) % TABLES]() : nullptr;
    ok = enqueue_sieve(k_start, len, t, {tested[t](), i < TABLES ? cleared() : nullptr, previous, reuse}, &now_sieved(),
                       error) &&
         enqueue_fed(fed, k_start, len, t, now_sieved(), &now_tested(), error, tag);
    clFlush(queue_);
    if (ok && checks != nullptr) {
      st = checks->launched(i, now_tested(), i + 1 < launches);
      if (st != CL_SUCCESS) {
        *error = cl_error("reading the launches' checks", st);
        ok = false;
      }
    }
    // the launch's events replace (and release) those of launch i - TABLES
    sieved[t] = std::move(now_sieved);
    tested[t] = std::move(now_tested);
  }
  // everything enqueued must finish before the caller reads the results
  for (int t = 0; t < TABLES; t++) {
    cl_event e = tested[t]() != nullptr ? tested[t]() : sieved[t]();
    if (e) {
      st = clWaitForEvents(1, &e);
      if (ok && st != CL_SUCCESS) {
        *error = cl_error("waiting for a device sieve launch", st);
        ok = false;
      }
    }
  }
  if (ok && !poll_checks(true)) ok = false;
  clWaitForEvents(1, &cleared());
  if (ok && tested_count && launches == 0) *tested_count = 0;
  if (ok && tested_count && launches > 0) {
    cl_uint words[2] = {0, 0};
    st = clEnqueueReadBuffer(queue_, total_(), CL_TRUE, 0, sizeof words, words, 0, nullptr, nullptr);
    if (st != CL_SUCCESS) {
      *error = cl_error("reading the survivor count", st);
      return false;
    }
    *tested_count = words[0] | static_cast<uint64_t>(words[1]) << 32;
  }
  return ok;
}

std::vector<uint32_t> device_sieve::read_survivors(int table, std::string* error) {
  uint32_t ctrl[4] = {0};
  cl_int st = clEnqueueReadBuffer(queue_, ctrl_[table](), CL_TRUE, 0, sizeof ctrl, ctrl, 0, nullptr, nullptr);
  std::vector<uint32_t> out;
  if (st == CL_SUCCESS && ctrl[0] > cfg_.launch_size) st = CL_INVALID_VALUE;
  if (st == CL_SUCCESS && ctrl[0] > 0) {
    out.resize(ctrl[0]);
    st = clEnqueueReadBuffer(queue_, out_[table](), CL_TRUE, 0, out.size() * sizeof(uint32_t), out.data(), 0, nullptr,
                             nullptr);
  }
  if (st != CL_SUCCESS) {
    *error = cl_error("reading the survivors", st);
    out.clear();
  }
  return out;
}
