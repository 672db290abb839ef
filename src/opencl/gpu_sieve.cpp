// The debug sieve of SieveOnGPU=1 (host side).
//
// It runs on the device sieve's kernels: korvix_gs_start gives the first hit
// of every prime from a k (the "mult" dumps), korvix_gs_sieve the survivors
// of a launch. A block is the first threads_per_grid survivors of the class
// from k_min, gathered over as many launches as it takes; a launch's
// survivors come back in segment order of the work-groups that finished, so
// the host sorts them. The save state is the host's account of the block:
// offsets consumed, primes taking part, the largest of them, block size.
#include "opencl/gpu_sieve.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/class_layout.hpp"
#include "opencl/device_sieve.hpp"

namespace {

namespace msg {
constexpr const char* create_kernel = "Error %d: Creating Kernel %s from program. (clCreateKernel)\n";
constexpr const char* failed = "ERROR: SieveOnGPU: %s\n";
constexpr const char* enqueue = "Error %d: Enqueuing kernel(clEnqueueNDRangeKernel)\n";
constexpr const char* status_query = "Error %d: Querying kernel status(clGetEventInfo)\n";
constexpr const char* read_mult_init = "Error %d: clEnqueueReadBuffer mult failed. (clEnqueueReadBuffer)\n";
constexpr const char* read_ktab = "Error %d: clEnqueueReadBuffer ktab failed. (clEnqueueReadBuffer)\n";
constexpr const char* read_mult_run = "Error %d: clEnqueueReadBuffer kmult failed. (clEnqueueReadBuffer)\n";
constexpr const char* exec_status = "sieve init exec status: %d\n";
constexpr const char* sieved = "Sieved %d FC's to receive %d. New k_min = %llu.\n";
constexpr const char* too_long = "the block does not fit in 2^32 offsets";
constexpr const char* head = "%s (%d): ";
constexpr const char* value = "%d ";
constexpr const char* tail3 = "... %d %d %d\n";
constexpr const char* zeros = "<%d x 0 at the end>\n";
constexpr const char* tail_open = "...";
constexpr const char* tail_value = " %d";
constexpr const char* line_end = "\n";
}  // namespace msg

constexpr int LINE_LIMIT = 960;
constexpr uint32_t MAX_ITEMS = 256;
// Candidates of one launch: the survivor table's length.
constexpr uint32_t LAUNCH = 1u << 20;
// With 8192 primes about a quarter of the candidates survive; launches ask
// for five candidates per survivor still missing, so that one is usually enough.
constexpr uint32_t CANDIDATES_PER_SURVIVOR = 5;
constexpr uint32_t LAUNCH_MIN = 4096;
// Every debug-sieve call uses the device sieve's first table.
constexpr int TABLE = 0;

int print_exec_status(const cl::Event& e) {
  cl_int exec = 0;
  const cl_int status = clGetEventInfo(e(), CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(exec), &exec, nullptr);
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::status_query, status);
    return 1;
  }
  std::printf(msg::exec_status, exec);
  return 0;
}

// First hits from k into host: the words of the primes that take part from
// the device, GPU_SIEVE_UNUSED for the others. Enqueued and finished here;
// *started keeps the start kernel's event.
int first_hits(device_sieve& s, uint64_t k, uint32_t words, uint32_t* host, cl::Event* started, const char* read_text) {
  std::string why;
  if (!s.enqueue_first_hits(k, TABLE, {}, &(*started)(), &why)) {
    std::fprintf(stderr, msg::failed, why.c_str());
    return 1;
  }
  clFinish(s.queue());
  const uint32_t from_device = std::min(words, s.primes_used());
  std::fill(host, host + words, GPU_SIEVE_UNUSED);
  if (from_device == 0) return 0;
  const cl_int status = clEnqueueReadBuffer(s.queue(), s.first_hits(TABLE), CL_TRUE, 0, from_device * sizeof(uint32_t),
                                            host, 1, &(*started)(), nullptr);
  if (status != CL_SUCCESS) {
    std::printf(read_text, status);
    return 1;
  }
  return 0;
}

// The survivors of one launch of n candidates from k, ascending.
int launch_survivors(device_sieve& s, uint64_t k, uint32_t n, std::vector<uint32_t>* out) {
  std::string why;
  cl::Event sieved;
  if (!s.enqueue_sieve(k, n, TABLE, {}, &sieved(), &why)) {
    std::fprintf(stderr, msg::failed, why.c_str());
    return 1;
  }
  cl_int status = clWaitForEvents(1, &sieved());
  if (status != CL_SUCCESS) {
    std::fprintf(stderr, msg::enqueue, status);
    return 1;
  }
  cl_uint ctrl[4] = {0, 0, 0, 0};
  status = clEnqueueReadBuffer(s.queue(), s.control(TABLE), CL_TRUE, 0, sizeof ctrl, ctrl, 0, nullptr, nullptr);
  if (status == CL_SUCCESS && ctrl[0] > n) status = CL_INVALID_VALUE;
  out->resize(status == CL_SUCCESS ? ctrl[0] : 0);
  if (status == CL_SUCCESS && !out->empty())
    status = clEnqueueReadBuffer(s.queue(), s.survivors(TABLE), CL_TRUE, 0, out->size() * sizeof(uint32_t), out->data(),
                                 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    std::printf(msg::read_ktab, status);
    return 1;
  }
  std::sort(out->begin(), out->end());
  return 0;
}

}  // namespace

uint32_t gpu_sieve_mult_words(uint32_t max_threads_per_block) {
  const uint32_t t = max_threads_per_block == 0 ? 1 : max_threads_per_block;
  return t >= MAX_ITEMS ? MAX_ITEMS : t * (MAX_ITEMS / t);
}

std::unique_ptr<device_sieve> gpu_sieve_start(cl_context context, cl_device_id device, cl_command_queue queue,
                                              const cl::Program& program, int32_t vector_size) {
  // A kernel file without the device sieve's kernels is named like one
  // without any other kernel the start needs.
  for (const char* name : device_sieve_kernel_names) {
    cl_int status = CL_SUCCESS;
    const cl::Kernel probe(program, name, &status);
    if (status != CL_SUCCESS) {
      std::fprintf(stderr, msg::create_kernel, status, name);
      return nullptr;
    }
  }
  device_sieve_config c =
      device_sieve_defaults(device, GPU_SIEVE_KERNEL_PRIMES, LAUNCH, static_cast<uint32_t>(vector_size));
  auto s = std::make_unique<device_sieve>();
  std::string why;
  if (!s->init(context, device, queue, program(), c, &why)) {
    std::fprintf(stderr, msg::failed, why.c_str());
    return nullptr;
  }
  return s;
}

int gpu_sieve_init(const gpu_sieve_io& io, uint64_t exp, uint64_t k_min) {
  device_sieve& s = *io.sieve;
  std::string why;
  if (!s.set_exponent(exp, &why) || !s.use_depth(false, &why)) {
    std::fprintf(stderr, msg::failed, why.c_str());
    return 1;
  }
  const uint32_t words = gpu_sieve_mult_words(io.max_threads_per_block);
  uint32_t* mult = io.mult;
  cl::Event started;
  if (first_hits(s, k_min, words, mult, &started, msg::read_mult_init) != 0) return 1;
  if (print_exec_status(started) != 0) return 1;
  if (print_exec_status(started) != 0) return 1;
  print_int_array("mult", words, reinterpret_cast<const int32_t*>(mult));
  return 0;
}

int gpu_sieve_run(const gpu_sieve_io& io, uint64_t& k_min) {
  device_sieve& s = *io.sieve;
  const uint32_t threads = io.threads_per_grid;
  uint32_t* ktab = io.ktab;
  uint32_t found = 0;
  uint64_t first = 0;  // offset of the next launch from k_min
  std::vector<uint32_t> got;
  while (found < threads) {
    const uint64_t want = static_cast<uint64_t>(threads - found) * CANDIDATES_PER_SURVIVOR;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(LAUNCH, std::max<uint64_t>(want, LAUNCH_MIN)));
    if (first + n > 0xFFFFFFFFull) {
      std::fprintf(stderr, msg::failed, msg::too_long);
      return 1;
    }
    if (launch_survivors(s, k_min + CLASS_STEP * first, n, &got) != 0) return 1;
    for (size_t i = 0; i < got.size() && found < threads; i++) ktab[found++] = static_cast<uint32_t>(first + got[i]);
    first += n;
  }
  print_int_array("ktab", threads, reinterpret_cast<const int32_t*>(ktab));

  const uint32_t consumed = threads == 0 ? 0 : ktab[threads - 1] + 1;
  // Each offset is one step of CLASS_STEP in k.
  const uint64_t k_next = k_min + CLASS_STEP * consumed;
  const uint32_t words = gpu_sieve_mult_words(io.max_threads_per_block);
  uint32_t* mult = io.mult;
  cl::Event started;
  if (first_hits(s, k_next, words, mult, &started, msg::read_mult_run) != 0) return 1;
  print_int_array("mult", words, reinterpret_cast<const int32_t*>(mult));

  uint32_t* save = io.save;
  const uint32_t used = s.primes_used();
  save[0] = consumed;
  save[1] = used;
  save[2] = used == 0 ? 0 : s.prime_values()[used - 1];
  save[3] = threads;
  k_min = k_next;
  print_int_array("save", 4, reinterpret_cast<const int32_t*>(save));
  std::printf(msg::sieved, static_cast<int>(consumed), static_cast<int>(threads),
              static_cast<unsigned long long>(k_min));
  return 0;
}

void print_int_array(const char* name, uint32_t count, const int32_t* values) {
  int n = std::printf(msg::head, name, static_cast<int>(count));
  uint32_t i = 0;
  while (i < count && n < LINE_LIMIT) n += std::printf(msg::value, values[i++]);
  if (i < count) {
    // Values left: the last three (fewer only when the name alone filled the line).
    if (count >= 3) {
      std::printf(msg::tail3, values[count - 3], values[count - 2], values[count - 1]);
    } else {
      std::printf("%s", msg::tail_open);
      for (uint32_t j = 0; j < count; j++) std::printf(msg::tail_value, values[j]);
      std::printf("%s", msg::line_end);
    }
  } else {
    std::printf("%s", msg::line_end);
  }
  if (count > 0 && values[count - 1] == 0) {
    uint32_t z = 0;
    while (z < count && values[count - 1 - z] == 0) z++;
    std::printf(msg::zeros, static_cast<int>(z));
  }
}
